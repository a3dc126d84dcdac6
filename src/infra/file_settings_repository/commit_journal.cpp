#include "infra/file_settings_repository/commit_journal.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "common/error.hpp"
#include "common/fs/atomic_file.hpp"
#include "infra/file_settings_repository/settings_files.hpp"
#include "infra/file_settings_repository/settings_log.hpp"
#include "infra/file_settings_repository/settings_paths.hpp"

namespace vq {

namespace fs = std::filesystem;
using nlohmann::json;
using settings_files::errno_text;

// ---------------------------------------------------------------- Base64

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                      std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw Error("invalid base64 length " + std::to_string(text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        ++padding;
        v[k] = 0;
        continue;
      }
      if (padding > 0 || (v[k] = decode_char(c)) < 0)
        throw Error("invalid base64 byte at offset " + std::to_string(i + k));
    }
    std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | v[3];
    // Bits below the last encoded byte must be zero in canonical Base64.
    if ((padding == 1 && (n & 0xFF)) || (padding == 2 && (n & 0xFFFF)))
      throw Error("invalid base64 trailing bits at offset " + std::to_string(i + 3 - padding));
    out += char((n >> 16) & 0xFF);
    if (padding < 2) out += char((n >> 8) & 0xFF);
    if (padding < 1) out += char(n & 0xFF);
  }
  return out;
}

// ---------------------------------------------------------------- JSON form

std::string serialize_commit_journal(const CommitJournal& journal) {
  nlohmann::ordered_json doc;
  doc["schemaVersion"] = journal.schema_version;
  doc["state"] = journal.state == JournalState::pending ? "pending" : "committed";
  doc["createdAtUnixMs"] = journal.created_at_unix_ms;
  doc["files"] = nlohmann::ordered_json::array();
  for (const auto& f : journal.files) {
    nlohmann::ordered_json entry;
    entry["relativePath"] = f.relative_path;
    entry["existed"] = f.existed;
    if (f.existed && f.previous) entry["previous"] = *f.previous;
    doc["files"].push_back(std::move(entry));
  }
  return doc.dump(2);
}

namespace {

// Refuses repeated keys inside one object, which the DOM parser would silently merge.
class DuplicateKeyCheck : public nlohmann::json_sax<json> {
 public:
  std::string failure;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) {
      failure = "duplicate field `" + k + "`";
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    failure = settings_files::json_error_text(ex);
    return false;
  }

 private:
  std::vector<std::set<std::string>> keys_;
};

const char* kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::number_float: return "floating point";
    default: return "integer";
  }
}

[[noreturn]] void invalid_type(const json& v, const char* expected) {
  throw Error(std::string("invalid type: ") + kind_of(v) + ", expected " + expected);
}

const json& required(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw Error(std::string("missing field `") + key + "`");
  return *it;
}

std::uint64_t read_unsigned(const json& v, std::uint64_t max, const char* expected) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
    throw Error("invalid value: integer `" + std::to_string(n) + "`, expected " + expected);
  }
  if (v.is_number_unsigned())
    throw Error("invalid value: integer `" + std::to_string(v.get<std::uint64_t>()) + "`, expected " + expected);
  invalid_type(v, expected);
}

JournalFile read_journal_file(const json& v) {
  if (!v.is_object()) invalid_type(v, "struct JournalFile");
  JournalFile f;
  const json& path = required(v, "relativePath");
  if (!path.is_string()) invalid_type(path, "a string");
  f.relative_path = path.get<std::string>();
  const json& existed = required(v, "existed");
  if (!existed.is_boolean()) invalid_type(existed, "a boolean");
  f.existed = existed.get<bool>();
  if (auto it = v.find("previous"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) invalid_type(*it, "a string");
    f.previous = it->get<std::string>();
  }
  return f;
}

}  // namespace

CommitJournal parse_commit_journal(std::string_view text) {
  DuplicateKeyCheck check;
  if (!json::sax_parse(text.begin(), text.end(), &check)) throw Error(check.failure);
  json doc = json::parse(text.begin(), text.end());
  if (!doc.is_object()) invalid_type(doc, "struct CommitJournal");
  CommitJournal journal;
  journal.schema_version =
      static_cast<std::uint32_t>(read_unsigned(required(doc, "schemaVersion"), UINT32_MAX, "u32"));
  const json& state = required(doc, "state");
  if (!state.is_string()) invalid_type(state, "a string");
  if (state == "pending")
    journal.state = JournalState::pending;
  else if (state == "committed")
    journal.state = JournalState::committed;
  else
    throw Error("unknown variant `" + state.get<std::string>() + "`, expected `pending` or `committed`");
  journal.created_at_unix_ms = read_unsigned(required(doc, "createdAtUnixMs"), UINT64_MAX, "u64");
  const json& files = required(doc, "files");
  if (!files.is_array()) invalid_type(files, "a sequence");
  for (const auto& f : files) journal.files.push_back(read_journal_file(f));
  return journal;
}

// ---------------------------------------------------------------- sticky failure

std::optional<std::string> StickyFailure::get() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void StickyFailure::record(std::string text) {
  settings_log::error(text);
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

// ---------------------------------------------------------------- transactions

namespace {

std::uint64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The path relative to `data_dir` with components joined by "/"; throws when it is not a
// plain descendant.
std::string relative_inside(const fs::path& data_dir, const fs::path& path) {
  auto d = data_dir.begin();
  auto p = path.begin();
  for (; d != data_dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // trailing separator of the data directory
    if (p == path.end() || *d != *p)
      throw Error("commit journal path " + path.string() + " is outside the data directory");
  }
  std::string rel;
  for (; p != path.end(); ++p) {
    const std::string name = p->string();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      throw Error("commit journal path " + path.string() + " must be normalized inside the data directory");
    if (!rel.empty()) rel += '/';
    rel += name;
  }
  if (rel.empty()) throw Error("commit journal path must not be the data directory itself");
  return rel;
}

void write_journal(const fs::path& data_dir, const CommitJournal& journal, const char* code_on_encode_failure) {
  std::string text;
  try {
    text = serialize_commit_journal(journal);
  } catch (const std::exception& e) {
    throw Error(std::string(code_on_encode_failure) + settings_files::json_error_text(e));
  }
  atomic_write_file(settings_paths::commit_journal_path(data_dir), text, AtomicWriteOptions::settings());
}

// Checks a relative path read from a journal and joins it onto the data directory.
fs::path journal_target(const fs::path& data_dir, const std::string& rel) {
  if (settings_files::trim(rel).empty() || rel.find('\\') != std::string::npos || rel.front() == '/')
    throw Error("commit journal contains an invalid relative path '" + rel + "'");
  fs::path joined = data_dir;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    std::string seg = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.find(':') != std::string::npos)
      throw Error("commit journal path '" + rel + "' must be a normalized relative path");
    joined /= seg;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Defence in depth: the segments above cannot climb out, but the check is cheap.
  auto d = data_dir.begin();
  auto p = joined.begin();
  for (; d != data_dir.end(); ++d, ++p)
    if (!d->empty() && (p == joined.end() || *d != *p))
      throw Error("commit journal path '" + rel + "' escapes the data directory");
  return joined;
}

}  // namespace

CommitJournal begin_settings_transaction(const fs::path& data_dir, const std::vector<fs::path>& files) {
  CommitJournal journal;
  journal.state = JournalState::pending;
  for (const auto& path : files) {
    JournalFile entry;
    entry.relative_path = relative_inside(data_dir, path);
    std::error_code ec;
    auto bytes = settings_files::read_bytes(path, ec);
    if (bytes) {
      entry.existed = true;
      entry.previous = base64_encode(*bytes);
    } else if (ec == std::errc::no_such_file_or_directory) {
      entry.existed = false;
    } else {
      throw Error("failed to snapshot " + path.string() + ": " + ec.message());
    }
    journal.files.push_back(std::move(entry));
  }
  journal.created_at_unix_ms = now_unix_ms();
  write_journal(data_dir, journal, "COMMIT_JOURNAL_SERIALIZE_FAILED: ");
  return journal;
}

void commit_settings_transaction(const fs::path& data_dir, CommitJournal& journal, StickyFailure& sticky) {
  journal.state = JournalState::committed;
  std::optional<std::string> mark_failure;
  try {
    write_journal(data_dir, journal, "");
  } catch (const Error& e) {
    mark_failure = std::string("SETTINGS_JOURNAL_COMMIT_FAILED: ") + e.what();
  }
  try {
    remove_commit_journal(data_dir);
  } catch (const Error& e) {
    if (!mark_failure) {
      // The journal says committed, so the next start only deletes it: the change is final.
      settings_log::error(std::string(e.what()) + " (the change is kept; the committed journal is removed at the next start)");
      return;
    }
    // A pending journal stays behind: the next start will roll this change back.
    sticky.record(*mark_failure);
    throw Error(*mark_failure);
  }
  if (mark_failure) settings_log::warn(*mark_failure + " (the change is kept: its journal was removed)");
}

void rollback_settings_transaction(const fs::path& data_dir, const std::vector<JournalFile>& files) {
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const JournalFile& f = *it;
    fs::path target = journal_target(data_dir, f.relative_path);
    if (f.existed) {
      if (!f.previous) throw Error("commit journal is missing the previous contents of " + f.relative_path);
      std::string bytes;
      try {
        bytes = base64_decode(*f.previous);
      } catch (const Error& e) {
        throw Error("commit journal previous contents of " + f.relative_path + " are invalid: " + e.what());
      }
      atomic_write_file(target, bytes, AtomicWriteOptions::settings());
    } else if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      int err = errno;
      throw Error("failed to remove " + target.string() + " during rollback: " + errno_text(err));
    } else {
      sync_directory(target.parent_path());
    }
  }
}

void remove_commit_journal(const fs::path& data_dir) {
  fs::path path = settings_paths::commit_journal_path(data_dir);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return;
    int err = errno;
    throw Error("COMMIT_JOURNAL_REMOVE_FAILED: " + errno_text(err));
  }
  sync_directory(path.parent_path());
}

std::optional<std::string> recover_commit_journal(const fs::path& data_dir) {
  const fs::path path = settings_paths::commit_journal_path(data_dir);
  try {
    std::error_code ec;
    auto bytes = settings_files::read_bytes(path, ec);
    if (!bytes) {
      if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
      throw Error("failed to read commit journal: " + ec.message());
    }
    CommitJournal journal;
    try {
      journal = parse_commit_journal(*bytes);
    } catch (const std::exception& e) {
      throw Error(std::string("commit journal is not valid JSON: ") + e.what());
    }
    if (journal.schema_version != 1)
      throw Error("unsupported commit journal schema version " + std::to_string(journal.schema_version));
    if (journal.state == JournalState::pending) {
      rollback_settings_transaction(data_dir, journal.files);
      remove_commit_journal(data_dir);
      settings_log::warn_with("rolled back an uncommitted provider settings transaction", "journal", path.string());
    } else {
      remove_commit_journal(data_dir);
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    return "SETTINGS_RECOVERY_FAILED: commit journal " + path.string() + " could not be rolled back: " + e.what();
  }
}

}  // namespace vq
