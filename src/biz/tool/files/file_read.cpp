#include "biz/tool/files/file_read.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "biz/tool/files/file_args.hpp"
#include "biz/tool/files/file_ops.hpp"
#include "biz/tool/files/hash_lines.hpp"
#include "biz/tool/files/sandbox_paths.hpp"
#include "common/json/read.hpp"
#include "common/util/decimal.hpp"
#include "common/fs/read_file.hpp"
#include "common/util/digest.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"

namespace vq::tool::files {

using nlohmann::json;

namespace {

namespace fs = std::filesystem;

// What is kept of the start of a larger file, for its class and an image's dimensions.
constexpr std::size_t kHeadBytes = std::size_t{1} << 20;
constexpr std::size_t kReadBlock = std::size_t{1} << 20;
constexpr std::size_t kSvgSniffBytes = 512;
constexpr std::size_t kJsonSummaryMinBytes = 16384;
constexpr std::size_t kJsonSummaryMaxLines = 6;
constexpr std::size_t kMaxRangeSegments = 32;

constexpr std::array<std::string_view, 14> kTextExtensions = {".rs",   ".ts",   ".js",  ".svelte", ".py",
                                                              ".go",   ".md",   ".json", ".toml",  ".yaml",
                                                              ".yml",  ".txt",  ".html", ".htm"};
constexpr std::array<std::string_view, 9> kBinaryExtensions = {".pdf", ".docx", ".xlsx", ".pptx", ".zip",
                                                               ".tar.gz", ".mp4", ".mp3", ".wasm"};

// What a read looks at: the bytes, the lower-case requested path and the shared output fields.
struct ReadInput {
  std::string_view data;  // the whole file, or the start of one larger than kWholeReadBytes
  std::uint64_t size;     // the file's size
  bool whole;             // `data` is the whole file
  bool utf8;              // the whole file is well-formed UTF-8
  std::string lower;      // requested path, lower-cased, for "ends with" extension tests
  std::string display;
  std::string digest;
  const json& args;

  bool ends_with(std::string_view suffix) const { return std::string_view(lower).ends_with(suffix); }
  bool ends_with_any(auto const& suffixes) const {
    for (std::string_view s : suffixes)
      if (ends_with(s)) return true;
    return false;
  }
  bool starts_with(std::string_view prefix) const { return data.starts_with(prefix); }
};

std::uint8_t byte_at(std::string_view d, std::size_t i) { return static_cast<std::uint8_t>(d[i]); }
std::uint32_t be16(std::string_view d, std::size_t i) { return (byte_at(d, i) << 8) | byte_at(d, i + 1); }
std::uint32_t be32(std::string_view d, std::size_t i) { return (be16(d, i) << 16) | be16(d, i + 2); }
std::uint32_t le16(std::string_view d, std::size_t i) { return byte_at(d, i) | (byte_at(d, i + 1) << 8); }
std::uint32_t le24(std::string_view d, std::size_t i) { return le16(d, i) | (byte_at(d, i + 2) << 16); }

// ---- classification ----

std::string_view skip_bom_and_space(std::string_view d) {
  if (d.starts_with("\xEF\xBB\xBF")) d.remove_prefix(3);
  while (!d.empty() && (d.front() == '\t' || d.front() == '\n' || d.front() == '\f' || d.front() == '\r' ||
                        d.front() == ' '))
    d.remove_prefix(1);
  return d;
}

bool looks_like_svg(std::string_view data) {
  const std::string_view head = skip_bom_and_space(data.substr(0, kSvgSniffBytes));
  if (head.starts_with("<svg")) return true;
  return head.starts_with("<?xml") && head.find("<svg", 5) != std::string_view::npos;
}

enum class Kind { svg, png, jpeg, gif, webp, sqlite, json_summary, binary, text };

bool is_json_summary(const ReadInput& in) {
  // A larger file is never parsed whole: it is read in parts like any text.
  if (!in.whole || has_value(in.args, "ranges") || !in.ends_with(".json") || in.data.size() <= kJsonSummaryMinBytes)
    return false;
  std::size_t lines = 0;
  for (char c : in.data) lines += c == '\n';
  if (!in.data.empty()) ++lines;
  return lines < kJsonSummaryMaxLines && !vq::json::parse_value_or_discarded(in.data).is_discarded();
}

Kind classify(const ReadInput& in) {
  using namespace std::string_view_literals;
  if (in.ends_with(".svg") || (!in.ends_with_any(kTextExtensions) && looks_like_svg(in.data))) return Kind::svg;
  if (in.ends_with(".png") || in.starts_with("\x89PNG\r\n\x1a\n"sv)) return Kind::png;
  if (in.ends_with(".jpg") || in.ends_with(".jpeg") || in.starts_with("\xFF\xD8\xFF"sv)) return Kind::jpeg;
  if (in.ends_with(".gif") || in.starts_with("GIF87a") || in.starts_with("GIF89a")) return Kind::gif;
  if (in.ends_with(".webp") || (in.starts_with("RIFF") && in.data.size() >= 12 && in.data.substr(8, 4) == "WEBP"))
    return Kind::webp;
  if (in.starts_with("SQLite format 3\0"sv) || in.ends_with(".db") || in.ends_with(".sqlite") ||
      in.ends_with(".sqlite3"))
    return Kind::sqlite;
  if (is_json_summary(in)) return Kind::json_summary;
  if (in.ends_with_any(kBinaryExtensions) || in.starts_with("PK\x03\x04"sv) || in.starts_with("%PDF-") ||
      in.starts_with("\0asm"sv) || !in.utf8)
    return Kind::binary;
  return Kind::text;
}

// ---- images ----

struct Dimensions {
  json width = nullptr;
  json height = nullptr;
};

bool is_start_of_frame(std::uint8_t m) {
  return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
         (m >= 0xCD && m <= 0xCF);
}

Dimensions jpeg_dimensions(std::string_view d) {
  std::size_t i = 2;
  while (i < d.size()) {
    if (byte_at(d, i) != 0xFF) {
      ++i;
      continue;
    }
    while (i < d.size() && byte_at(d, i) == 0xFF) ++i;  // fill bytes
    if (i >= d.size()) break;
    const std::size_t marker = i;
    const std::uint8_t m = byte_at(d, marker);
    if (m == 0xD8 || m == 0xD9 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i = marker + 1;
      continue;
    }
    if (marker + 2 >= d.size()) break;
    const std::size_t length = be16(d, marker + 1);
    if (length < 2 || marker + 1 + length > d.size()) break;
    if (is_start_of_frame(m) && length >= 7) return {be16(d, marker + 6), be16(d, marker + 4)};
    i = marker + 1 + length;
  }
  return {};
}

Dimensions image_dimensions(Kind kind, std::string_view d) {
  switch (kind) {
    case Kind::png:
      if (d.size() >= 24) return {be32(d, 16), be32(d, 20)};
      return {};
    case Kind::gif:
      if (d.size() >= 10) return {le16(d, 6), le16(d, 8)};
      return {};
    case Kind::webp:
      if (d.size() >= 30 && d.substr(12, 4) == "VP8X") return {1 + le24(d, 24), 1 + le24(d, 27)};
      return {};
    case Kind::jpeg:
      return jpeg_dimensions(d);
    default:
      return {};
  }
}

std::string_view media_type(Kind kind) {
  switch (kind) {
    case Kind::svg: return "image/svg+xml";
    case Kind::png: return "image/png";
    case Kind::jpeg: return "image/jpeg";
    case Kind::gif: return "image/gif";
    default: return "image/webp";
  }
}

ToolOutput image_output(const ReadInput& in, Kind kind, const fs::path& resolved) {
  const Dimensions dims = image_dimensions(kind, in.data);
  const std::string mime(media_type(kind));
  const std::uint64_t size = in.size;
  json attachment{{"type", "image"},        {"path", in.display}, {"absolutePath", resolved.string()},
                  {"mime", mime},           {"width", dims.width}, {"height", dims.height},
                  {"byteCount", size},      {"sha256", in.digest}};
  return file_success(json{{"path", in.display},
                           {"kind", "image"},
                           {"mime", mime},
                           {"width", dims.width},
                           {"height", dims.height},
                           {"byteCount", size},
                           {"sha256", in.digest},
                           {"attachment", std::move(attachment)},
                           {"content", "[Image Attachment: " + in.display + " (" + mime + ", " +
                                           std::to_string(size) + " bytes)]"}});
}

// ---- SQLite, JSON summary, binary ----

ToolOutput sqlite_output(const ReadInput& in) {
  const std::string_view d = in.data;
  json page_size = nullptr;
  if (d.size() > 17) {
    const std::uint32_t stored = be16(d, 16);
    page_size = stored == 1 ? 65536u : stored;
  }
  json page_count = d.size() >= 32 ? json(be32(d, 28)) : json(nullptr);
  json encoding = nullptr;
  if (d.size() >= 60) {
    switch (be32(d, 56)) {
      case 1: encoding = "UTF-8"; break;
      case 2: encoding = "UTF-16le"; break;
      case 3: encoding = "UTF-16be"; break;
      default: encoding = "unknown";
    }
  }
  json metadata{{"header", "SQLite format 3"}, {"pageSize", std::move(page_size)}, {"pageCount", std::move(page_count)},
                {"encoding", std::move(encoding)}, {"tables", json::array()}};
  const std::string size = std::to_string(in.size);
  return file_success(json{{"path", in.display},
                           {"kind", "sqlite"},
                           {"format", "sqlite"},
                           {"binary", true},
                           {"byteCount", in.size},
                           {"sha256", in.digest},
                           {"sqliteMetadata", std::move(metadata)},
                           {"content", "[SQLite database: " + in.display + " (" + size + " bytes, sha256=" +
                                           in.digest + ") — use a SQLite-specific tool to inspect tables]"}});
}

ToolOutput json_summary_output(const ReadInput& in) {
  const json document = vq::json::parse_value(in.data);
  json summary;
  json preview;
  if (document.is_object()) {
    json keys = json::array();
    preview = json::object();
    for (auto it = document.begin(); it != document.end(); ++it) {
      keys.push_back(it.key());
      if (preview.size() < 3) preview[it.key()] = it.value();
    }
    summary = {{"type", "object"}, {"topLevelKeys", std::move(keys)}};
  } else if (document.is_array()) {
    preview = json::array();
    for (std::size_t i = 0; i < document.size() && i < 3; ++i) preview.push_back(document[i]);
    summary = {{"type", "array"}, {"arrayLength", document.size()}};
  } else {
    preview = document;
    summary = {{"type", document.is_null()      ? "null"
                        : document.is_boolean() ? "boolean"
                        : document.is_number()  ? "number"
                                                : "string"}};
  }
  std::string preview_text = preview.dump(2);
  summary["preview"] = preview_text;
  return file_success(json{{"path", in.display},
                           {"kind", "json"},
                           {"byteCount", in.data.size()},
                           {"sha256", in.digest},
                           {"jsonSummary", std::move(summary)},
                           {"content", std::move(preview_text)}});
}

std::string binary_format(const ReadInput& in) {
  using namespace std::string_view_literals;
  if (in.ends_with(".tar.gz")) return "tar.gz";
  const std::string extension = fs::path(in.lower).extension().string();
  if (!extension.empty()) return extension.substr(1);
  if (in.starts_with("PK\x03\x04"sv)) return "zip";
  return "unknown";
}

ToolOutput binary_output(const ReadInput& in) {
  return file_success(json{{"path", in.display},
                           {"kind", "binary"},
                           {"format", binary_format(in)},
                           {"binary", true},
                           {"byteCount", in.size},
                           {"sha256", in.digest},
                           {"content", "[Binary file: " + in.display + " (" + std::to_string(in.size) +
                                           " bytes, sha256=" + in.digest + ") — 请使用对应领域技能或专用工具处理]"}});
}

// ---- text ----

// Lines as asked for, 1-based and inclusive, in the order asked; not yet held to the file's end.
struct Span {
  std::uint64_t first;
  std::uint64_t last;
};
using Spans = std::vector<Span>;

// An unsigned decimal integer above 0, which may carry one leading "+".
std::optional<std::uint64_t> parse_line_number(std::string_view text) {
  const auto n = parse_unsigned_decimal(text);
  return n && *n > 0 ? n : std::nullopt;
}

ArgResult<Spans> ranges_asked(const json& ranges) {
  if (!ranges.is_string()) return file_failure("Error: param.ranges must be a string.");
  const std::string& text = ranges.get_ref<const std::string&>();
  Spans spans;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string_view piece = trim(std::string_view(text).substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    if (spans.size() == kMaxRangeSegments)
      return file_failure("Error: param.ranges supports at most " + std::to_string(kMaxRangeSegments) + " segments.");
    const std::size_t dash = piece.find('-');
    const std::string_view first = trim(piece.substr(0, dash));
    const std::string_view last = dash == std::string_view::npos ? first : trim(piece.substr(dash + 1));
    std::uint64_t bounds[2] = {0, 0};
    const std::string_view numbers[2] = {first, last};
    for (int i = 0; i < 2; ++i) {
      const auto n = parse_line_number(numbers[i]);
      if (!n) return file_failure("Error: invalid line number '" + std::string(numbers[i]) + "'.");
      bounds[i] = *n;
    }
    if (bounds[0] > bounds[1]) return file_failure("Error: invalid range '" + std::string(piece) + "'.");
    spans.push_back({bounds[0], bounds[1]});
  }
  if (spans.empty()) return file_failure("Error: param.ranges did not contain any line ranges.");
  return spans;
}

ArgResult<Spans> window_asked(const json& args) {
  const auto offset = bounded_integer(args, "offset", kMaxOffset, 1);
  if (const auto* failure = std::get_if<ToolOutput>(&offset)) return *failure;
  const auto limit = bounded_integer(args, "limit", kReadLimitMax, kReadLimitDefault);
  if (const auto* failure = std::get_if<ToolOutput>(&limit)) return *failure;
  const std::uint64_t first = std::get<std::uint64_t>(offset);
  const std::uint64_t count = std::get<std::uint64_t>(limit);
  const std::uint64_t last = first > kMaxOffset - (count - 1) ? kMaxOffset : first + (count - 1);
  return Spans{{first, last}};
}

ArgResult<Spans> lines_asked(const json& args) {
  return has_value(args, "ranges") ? ranges_asked(args["ranges"]) : window_asked(args);
}

// A read in parts names offset, limit or ranges.
bool asks_for_part(const json& args) {
  return has_value(args, "offset") || has_value(args, "limit") || has_value(args, "ranges");
}

// The text answer: each span's lines that the file has, in the order asked. `line_at(n)` gives
// line n (terminator included), or none when it was not kept; the selection stops at such a
// line, or before a line that would take the content past `bound`. None when that leaves
// nothing although a line was asked for.
template <class LineAt>
std::optional<ToolOutput> text_answer(const ReadInput& in, std::uint64_t total, const Spans& spans, LineAt line_at,
                                      std::uint64_t bound) {
  std::string content;
  json hash_lines = json::array();
  std::string hash_content;
  std::uint64_t last = 0;   // the last line selected, 0 for none
  std::uint64_t count = 0;  // lines selected
  bool in_order = true;     // so far every line once, in file order
  bool cut = false;
  for (const Span& span : spans) {
    if (span.first > total) continue;
    for (std::uint64_t n = span.first; n <= std::min(span.last, total); ++n) {
      const std::optional<std::string_view> line = line_at(n);
      if (!line || content.size() + line->size() > bound) {
        cut = true;
        break;
      }
      in_order = in_order && n == count + 1;
      ++count;
      content += *line;
      std::string anchored = hash_line(n, *line);
      if (count > 1) hash_content += '\n';
      hash_content += anchored;
      hash_lines.push_back(std::move(anchored));
      last = n;
    }
    if (cut) break;
  }
  if (cut && count == 0) return std::nullopt;
  std::string sha = in_order && count == total && in.whole ? in.digest : sha256_hex(content);
  return file_success(json{{"path", in.display},
                           {"bytes_read", content.size()},
                           {"content", std::move(content)},
                           {"total_lines", total},
                           {"eof", last >= total},
                           {"remaining_lines", total > last ? total - last : 0},
                           {"sha256", std::move(sha)},
                           {"fileSha256", in.digest},
                           {"hashLines", std::move(hash_lines)},
                           {"hashContent", std::move(hash_content)}});
}

ToolOutput text_output(const ReadInput& in) {
  const std::vector<std::string_view> lines = split_lines(in.data);
  const ArgResult<Spans> asked = lines_asked(in.args);
  if (const auto* failure = std::get_if<ToolOutput>(&asked)) return *failure;
  const auto line_at = [&](std::uint64_t n) { return std::optional<std::string_view>(lines[n - 1]); };
  return *text_answer(in, lines.size(), std::get<Spans>(asked), line_at, std::numeric_limits<std::uint64_t>::max());
}

// ---- files larger than kWholeReadBytes ----

// What one pass over a larger file found, and the lines it kept for a read in parts.
struct Streamed {
  std::string head;  // the first kHeadBytes
  std::uint64_t size = 0;
  std::uint64_t total_lines = 0;
  bool utf8 = true;
  std::string digest;
  std::vector<std::pair<std::uint64_t, std::string>> kept;  // (line number, line), in file order
};

// Reads the file once: its digest, UTF-8 check, lines and head, keeping the lines `spans` ask for
// (up to kWholeReadBytes of them) and nothing else.
std::optional<Streamed> stream_file(const fs::path& path, const Spans& spans, std::error_code& ec) {
  Streamed out;
  Sha256 hash;
  Utf8Check utf8;
  std::uint64_t number = 1;  // the line the next byte belongs to
  std::uint64_t kept_bytes = 0;
  bool keeping = !spans.empty();
  const auto wanted = [&](std::uint64_t n) {
    if (!keeping) return false;
    for (const Span& span : spans)
      if (n >= span.first && n <= span.last) return true;
    return false;
  };
  bool want = wanted(number);
  std::string line;  // the wanted line being read
  char last_byte = '\n';
  const auto keep_line = [&] {
    if (want) {
      kept_bytes += line.size();
      out.kept.emplace_back(number, std::move(line));
    }
    line.clear();
  };
  const auto take = [&](std::string_view block) {
    hash.update(block);
    utf8.feed(block);
    out.size += block.size();
    if (out.head.size() < kHeadBytes) out.head.append(block.substr(0, kHeadBytes - out.head.size()));
    last_byte = block.back();
    while (!block.empty()) {
      const std::size_t nl = block.find('\n');
      const std::size_t end = nl == std::string_view::npos ? block.size() : nl + 1;
      if (want) {
        if (kept_bytes + line.size() + end > kWholeReadBytes) {
          // No more fits: what is kept is all a read in parts can answer.
          want = keeping = false;
          line.clear();
        } else {
          line.append(block.substr(0, end));
        }
      }
      block.remove_prefix(end);
      if (nl == std::string_view::npos) break;
      keep_line();
      ++number;
      want = wanted(number);
    }
    return true;
  };
  if (!read_file_blocks(path, ec, kReadBlock, take)) return std::nullopt;
  out.total_lines = number - 1;
  if (last_byte != '\n') {  // a last line without its terminator
    ++out.total_lines;
    keep_line();
  }
  out.utf8 = utf8.valid();
  out.digest = hash.hex();
  return out;
}

// A larger text file not shown whole: its size, line count and digest, and how to read it.
ToolOutput large_text_output(const ReadInput& in, std::uint64_t total) {
  const std::string bound = std::to_string(kWholeReadBytes);
  return file_success(json{{"path", in.display},
                           {"kind", "large"},
                           {"byteCount", in.size},
                           {"total_lines", total},
                           {"sha256", in.digest},
                           {"content", "[Large file: " + in.display + " (" + std::to_string(in.size) + " bytes, " +
                                           std::to_string(total) + " lines, sha256=" + in.digest +
                                           ") — larger than " + bound +
                                           " bytes, so not read whole; read it in parts with offset and limit, or "
                                           "ranges (at most " + bound + " bytes of lines per read)]"}});
}

// The answer for every class but text; none for text.
std::optional<ToolOutput> non_text_output(const ReadInput& in, const fs::path& resolved) {
  switch (const Kind kind = classify(in)) {
    case Kind::svg:
    case Kind::png:
    case Kind::jpeg:
    case Kind::gif:
    case Kind::webp: return image_output(in, kind, resolved);
    case Kind::sqlite: return sqlite_output(in);
    case Kind::json_summary: return json_summary_output(in);
    case Kind::binary: return binary_output(in);
    case Kind::text: break;
  }
  return std::nullopt;
}

ToolOutput read_large_file(const fs::path& resolved, ReadInput in, const std::string& quoted) {
  const bool part = asks_for_part(in.args);
  const ArgResult<Spans> asked = part ? lines_asked(in.args) : ArgResult<Spans>(Spans{});
  const Spans* spans = std::get_if<Spans>(&asked);
  std::error_code ec;
  const std::optional<Streamed> file = stream_file(resolved, spans ? *spans : Spans{}, ec);
  if (!file) return file_failure("Error: failed to read " + quoted + " (" + os_error_text(ec) + ").");
  in.data = file->head;
  in.size = file->size;
  in.whole = file->size <= file->head.size();  // it shrank since its size was looked at
  in.utf8 = file->utf8;
  in.digest = file->digest;
  if (auto answer = non_text_output(in, resolved)) return std::move(*answer);
  if (in.whole) return text_output(in);
  if (!spans) return std::get<ToolOutput>(asked);
  const auto line_at = [&](std::uint64_t n) -> std::optional<std::string_view> {
    const auto it = std::lower_bound(file->kept.begin(), file->kept.end(), n,
                                     [](const auto& kept, std::uint64_t k) { return kept.first < k; });
    if (it == file->kept.end() || it->first != n) return std::nullopt;
    return it->second;
  };
  if (part) {
    // Lines longer than the bound cannot be shown: the file is then described instead.
    if (auto answer = text_answer(in, file->total_lines, *spans, line_at, kWholeReadBytes)) return std::move(*answer);
  }
  return large_text_output(in, file->total_lines);
}

}  // namespace

ToolOutput read_file_for_model(const fs::path& resolved, const fs::path& workspace,
                               const std::optional<fs::path>& shared, std::string_view requested,
                               const json& arguments) {
  const std::string quoted = "'" + std::string(requested) + "'";
  std::error_code ec;
  if (fs::is_directory(resolved, ec)) {
    return file_failure("Error: " + quoted +
                        " is a directory, not a file. Call @velquine.core:file.list with 'path' to list directory "
                        "contents (use @velquine.core:file.hash_read only on files).");
  }
  if (auto refused = refuse_unless_regular_file(resolved, requested)) return std::move(*refused);
  if (has_value(arguments, "offset") && has_value(arguments, "ranges"))
    return file_failure("Error: param.offset and param.ranges are mutually exclusive.");
  ReadInput in{{}, 0, true, true, to_lower(requested), display_tool_path(workspace, shared, resolved), {}, arguments};
  const std::uintmax_t size = fs::file_size(resolved, ec);
  if (!ec && size > kWholeReadBytes) return read_large_file(resolved, std::move(in), quoted);
  std::optional<std::string> data = read_file(resolved, ec, kWholeReadBytes, Links::follow);
  // It grew since its size was looked at.
  if (!data && ec == std::errc::file_too_large) return read_large_file(resolved, std::move(in), quoted);
  if (!data) return file_failure("Error: failed to read " + quoted + " (" + os_error_text(ec) + ").");
  in.data = *data;
  in.size = data->size();
  in.utf8 = is_valid_utf8(*data);
  in.digest = sha256_hex(*data);
  if (auto answer = non_text_output(in, resolved)) return std::move(*answer);
  return text_output(in);
}

ToolOutput run_read(const FileJob& job) {
  auto path = required_path(job.arguments);
  if (auto* failure = std::get_if<ToolOutput>(&path)) return std::move(*failure);
  const std::string& requested = std::get<std::string>(path);
  const FileRoots& roots = job.roots;
  PathResolution resolved =
      resolve_read_path(roots.workspace_root, roots.read_roots, roots.shared_asset_dir, requested);
  if (!resolved) return file_failure(std::move(resolved.message));
  return read_file_for_model(*resolved.path, roots.workspace_root, roots.shared_asset_dir, requested, job.arguments);
}

}  // namespace vq::tool::files
