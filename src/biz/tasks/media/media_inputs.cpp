#include "biz/tasks/media/media_inputs.hpp"

#include "biz/provider/account_routing.hpp"
#include "biz/tool/files/sandbox_paths.hpp"
#include "common/fs/read_file.hpp"
#include "common/util/ascii.hpp"
#include "common/util/base64.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "common/util/unique_list.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace vq::media {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const json* find(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> nonempty(const json& o, std::string_view key) {
  const json* v = find(o, key);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

std::vector<json> as_list(const json* v) {
  if (!v) return {};
  if (v->is_string()) return {*v};
  if (v->is_array()) return std::vector<json>(v->begin(), v->end());
  return {};
}

bool is_remote_reference(std::string_view ref) {
  if (ascii_lower(ref.substr(0, 5)) == "data:") return true;
  const auto sep = ref.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string scheme = ascii_lower(ref.substr(0, sep));
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  return scheme != "file" && scheme != "task";
}

std::optional<std::string> kind_word(std::string_view word) {
  const std::string w = ascii_lower(word);
  if (w.find("video") != std::string::npos) return "video";
  if (w.find("audio") != std::string::npos || w.find("music") != std::string::npos ||
      w.find("speech") != std::string::npos)
    return "audio";
  if (w.find("image") != std::string::npos || w.find("photo") != std::string::npos ||
      w.find("picture") != std::string::npos)
    return "image";
  return std::nullopt;
}

// The extension of a path or reference (before any "?" or "#"), as written; empty when none.
std::string_view extension_of(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

std::optional<std::string> percent_decode_strict(std::string_view text, std::string& error) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) {
      error = "file URI contains a truncated escape";
      return std::nullopt;
    }
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) {
      error = "file URI contains an invalid escape";
      return std::nullopt;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!is_valid_utf8(out)) {
    error = "file URI is not valid UTF-8";
    return std::nullopt;
  }
  return out;
}

std::variant<fs::path, std::string> resolve_in_roots(const std::string& path, const AuthorizedRoots& roots) {
  auto r = tool::files::resolve_sandbox_path(roots.workspace, path);
  if (r) return *r.path;
  if (!path.empty() && path.front() == '/' && roots.shared) {
    auto s = tool::files::resolve_sandbox_path(*roots.shared, path);
    if (s) return *s.path;
  }
  return r.message;
}

bool is_task_file_name(std::string_view name, std::string_view index) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  std::string prefix(index);
  while (prefix.size() < 2) prefix = "0" + prefix;
  return name.starts_with(prefix + ".");
}

// What the local references of one input have read: each path once, and the bytes they put
// into the input together within kMediaInputBound, so a model naming a huge workspace file, or
// one file many times, fails the task before anything is read whole or sent.
struct LocalReads {
  struct Read {
    std::size_t bytes = 0;
    std::string packed;  // "<media type>|<base64>"
  };
  std::map<fs::path, Read> by_path;
  std::size_t placed = 0;
};

// The bytes of a local reference as a data URL ("<media type>|<base64>"), counted against the
// input's bound. The path was resolved to its real form inside the roots: it is opened through
// no link at all (one there now was swapped in since) and only when it is a regular file.
std::variant<std::string, std::string> read_data_url(std::string_view reference, const AuthorizedRoots& roots,
                                                     std::string_view fallback_type, LocalReads& reads) {
  auto resolved = resolve_local_reference(reference, roots);
  if (auto* e = std::get_if<std::string>(&resolved))
    return std::variant<std::string, std::string>(std::in_place_index<1>, *e);
  const fs::path path = std::get<fs::path>(resolved);
  const auto over_bound = [&] {
    return std::variant<std::string, std::string>(
        std::in_place_index<1>, "local media references of one request exceed " +
                                    std::to_string(kMediaInputBound >> 20) + " MiB in all (" + path.string() + ")");
  };
  const std::size_t room = kMediaInputBound - reads.placed;
  if (const auto seen = reads.by_path.find(path); seen != reads.by_path.end()) {
    if (seen->second.bytes > room) return over_bound();
    reads.placed += seen->second.bytes;
    return std::variant<std::string, std::string>(std::in_place_index<0>, seen->second.packed);
  }
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec)
    return std::variant<std::string, std::string>(
        std::in_place_index<1>, "cannot inspect media reference " + path.string() + ": " + os_error_text(ec));
  auto read = read_file(path, ec, room, Links::refuse_any);
  if (!read && ec == std::errc::file_too_large) return over_bound();
  if (!read)
    return std::variant<std::string, std::string>(
        std::in_place_index<1>, "cannot read media reference " + path.string() + ": " + os_error_text(ec));
  const std::string bytes = std::move(*read);
  std::string type = std::string(fallback_type);
  if (auto sniffed = media_type_from_bytes(bytes))
    type = sniffed->mime_type;
  else if (auto by_ext = media_type_from_extension(ascii_lower(extension_of(path.string()))))
    type = *by_ext;
  reads.placed += bytes.size();
  LocalReads::Read& kept = reads.by_path[path];
  kept.bytes = bytes.size();
  kept.packed = type + "|" + base64_encode(bytes);
  return std::variant<std::string, std::string>(std::in_place_index<0>, kept.packed);
}

bool is_generated_name(std::string_view s) {
  for (std::string_view prefix : {"image_", "video_", "audio_", "ref_"}) {
    if (!s.starts_with(prefix) || s.size() == prefix.size()) continue;
    const auto rest = s.substr(prefix.size());
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  }
  return false;
}

// "ref(name)" / "ref[name]" -> name.
std::optional<std::string> ref_call_name(std::string_view s) {
  if (s.size() > 5 && s.starts_with("ref(") && s.back() == ')') return std::string(s.substr(4, s.size() - 5));
  if (s.size() > 5 && s.starts_with("ref[") && s.back() == ']') return std::string(s.substr(4, s.size() - 5));
  return std::nullopt;
}

// A letter or digit of any script, "-" or "_": what a mention's name is made of.
bool is_word_char(char32_t c) { return c == U'-' || c == U'_' || is_alphanumeric(c); }

// The character ending just before byte `pos` (> 0); U+FFFD when the bytes there are not one.
char32_t char_before(std::string_view s, std::size_t pos) {
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const Utf8Step step = decode_utf8_at(s, start);
  return step.valid && start + step.length == pos ? step.scalar : U'\uFFFD';
}

// The byte length of the run of word characters at the start of `s`.
std::size_t word_length(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size()) {
    const Utf8Step step = decode_utf8_at(s, n);
    if (!step.valid || !is_word_char(step.scalar)) break;
    n += step.length;
  }
  return n;
}

// Collapses white space, with no space at the ends, before the closing punctuation, or after
// full-width punctuation.
std::string clean_spacing(const std::string& text) {
  static const std::vector<std::string> kNoSpaceBefore = {"!",  ",",  ".",  ":",  ";",  "?", "！",
                                                          "，", "：", "；", "？", "、", "。"};
  static const std::vector<std::string> kNoSpaceAfter = {"！", "，", "：", "；", "？", "、", "。"};
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto step = decode_utf8_at(text, i);
    const std::string ch = text.substr(i, step.length);
    i += step.length;
    if (step.valid && is_white_space(step.scalar)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      const bool before_punct = std::find(kNoSpaceBefore.begin(), kNoSpaceBefore.end(), ch) != kNoSpaceBefore.end();
      bool after_punct = false;
      for (const auto& p : kNoSpaceAfter)
        if (out.size() >= p.size() && out.compare(out.size() - p.size(), p.size(), p) == 0) after_punct = true;
      if (!before_punct && !after_punct) out.push_back(' ');
      pending_space = false;
    }
    out += ch;
  }
  return out;
}

struct Reference {
  json element;  // the object element, or null
  std::string kind;
  std::string uri;
  std::string label, alias, id;
};

std::optional<std::string> prepare_video_references(json& input, const AuthorizedRoots& roots,
                                                    std::vector<std::string>& named, LocalReads& reads) {
  static const std::vector<std::pair<const char*, const char*>> kBuckets = {{"references", ""},
                                                                            {"reference_images", "image"},
                                                                            {"reference_videos", "video"},
                                                                            {"reference_audios", "audio"},
                                                                            {"referenceVideos", "video"},
                                                                            {"referenceAudios", "audio"},
                                                                            {"referenceImages", "image"}};
  std::vector<Reference> refs;
  std::set<std::pair<std::string, std::string>> seen;
  std::map<std::string, int> per_kind;
  for (const auto& [key, bucket] : kBuckets)
    for (const json& element : as_list(find(input, key))) {
      std::optional<std::string> ref;
      if (element.is_string())
        ref = element.get<std::string>();
      else if (element.is_object()) {
        for (const char* k : {"uri", "url", "path", "file"})
          if ((ref = nonempty(element, k))) break;
        if (!ref)
          if (auto data = nonempty(element, "data")) {
            auto type = nonempty(element, "mimeType");
            if (!type) type = nonempty(element, "mime_type");
            ref = data->starts_with("data:") || !type ? *data : "data:" + *type + ";base64," + *data;
          }
      }
      if (!ref) continue;
      if (ref_call_name(*ref) || is_generated_name(*ref) || *ref == "custom") {
        named.push_back(ref_call_name(*ref).value_or(*ref));
        continue;
      }
      std::optional<std::string> kind;
      if (element.is_object()) {
        for (const char* k : {"type", "kind", "mediaType", "media_type", "mimeType", "mime_type"})
          if (auto w = nonempty(element, k); w && (kind = kind_word(*w))) break;
        if (!kind)
          if (auto role = nonempty(element, "role")) kind = kind_word(*role);
      }
      if (!kind && *bucket) kind = bucket;
      if (!kind) {
        if (ascii_lower(std::string_view(*ref).substr(0, 5)) == "data:") {
          const std::string type = ref->substr(5, ref->find_first_of(";,", 5) - 5);
          kind = kind_word(type);
        } else {
          const std::string ext = to_lower(extension_of(*ref));
          static const std::set<std::string> kImage{"png", "jpg", "jpeg", "webp", "gif", "bmp", "heic", "avif"};
          static const std::set<std::string> kVideo{"mp4", "mov", "webm", "mkv", "avi", "m4v"};
          static const std::set<std::string> kAudio{"mp3", "wav", "m4a", "ogg", "flac", "aac", "opus"};
          if (kImage.count(ext))
            kind = "image";
          else if (kVideo.count(ext))
            kind = "video";
          else if (kAudio.count(ext))
            kind = "audio";
        }
      }
      if (!kind) kind = "image";
      if (!seen.insert({*kind, *ref}).second) continue;
      std::string uri = *ref;
      if (!is_remote_reference(*ref)) {
        auto read = read_data_url(*ref, roots, "application/octet-stream", reads);
        if (read.index() == 1) return std::get<1>(read);
        const std::string& packed = std::get<0>(read);
        const auto bar = packed.find('|');
        uri = "data:" + packed.substr(0, bar) + ";base64," + packed.substr(bar + 1);
      }
      Reference r;
      r.element = element.is_object() ? element : json(nullptr);
      r.kind = *kind;
      r.uri = std::move(uri);
      r.label = *kind + "_" + std::to_string(++per_kind[*kind]);
      r.alias = "ref_" + std::to_string(refs.size() + 1);
      r.id = element.is_object() && nonempty(element, "id") && !trim(*nonempty(element, "id")).empty()
                 ? std::string(trim(*nonempty(element, "id")))
                 : r.label;
      refs.push_back(std::move(r));
    }
  if (refs.empty()) return std::nullopt;
  json list = json::array();
  std::map<std::string, json> by_kind;
  for (const auto& r : refs) {
    json o = r.element.is_object() ? r.element : json::object();
    o.erase("data");
    o["id"] = r.id;
    o["label"] = r.label;
    o["ref"] = r.alias;
    o["type"] = r.kind;
    o["kind"] = r.kind;
    o["uri"] = r.uri;
    list.push_back(std::move(o));
    by_kind[r.kind].push_back(r.uri);
  }
  input["references"] = std::move(list);
  for (const auto& [kind, uris] : by_kind) input["reference_" + kind + "s"] = uris;
  return std::nullopt;
}

void prepare_prompt_references(json& input, const std::vector<std::string>& named_in_lists) {
  std::set<std::string> known;
  if (const json* refs = find(input, "references"); refs && refs->is_array())
    for (const json& r : *refs)
      for (const char* k : {"id", "label", "ref"})
        if (auto v = nonempty(r, k)) known.insert(*v);
  const std::string prompt = nonempty(input, "prompt").value_or("");
  UniqueList<std::string> mentioned;
  std::string rest;
  for (std::size_t i = 0; i < prompt.size();) {
    const bool word_start = i == 0 || !(is_word_char(char_before(prompt, i)) || prompt[i - 1] == '.');
    if (prompt[i] == '@' && word_start) {
      const std::string_view after = std::string_view(prompt).substr(i + 1);
      std::optional<std::string> name;
      std::size_t length = 0;
      if (after.starts_with("ref(") || after.starts_with("ref[")) {
        const char close = after[3] == '(' ? ')' : ']';
        const auto end = after.find(close);
        if (end != std::string_view::npos && end > 4) {
          name = std::string(after.substr(4, end - 4));
          length = end + 1;
        }
      } else {
        const std::size_t n = word_length(after);
        const std::string word(after.substr(0, n));
        if (n > 0 && (is_generated_name(word) || word == "custom" || known.count(word))) {
          name = word;
          length = n;
        }
      }
      if (name) {
        mentioned.add(*name);
        i += 1 + length;
        continue;
      }
    }
    rest.push_back(prompt[i++]);
  }
  UniqueList<std::string> names = std::move(mentioned);
  for (const auto& n : named_in_lists) names.add(n);
  if (names.empty()) return;
  input["prompt_references"] = names.items();
  if (!prompt.empty()) input["clean_prompt"] = clean_spacing(rest);
}

}  // namespace

std::variant<AuthorizedRoots, tasks::TaskError> trusted_origin(const tasks::TaskRecord& record) {
  if (!record.origin || !record.origin->context.is_object())
    return tasks::TaskError{"UNAUTHENTICATED", "media generation requires a trusted origin context"};
  const json& context = record.origin->context;
  auto workspace = nonempty(context, "workspaceRoot");
  if (!workspace) return tasks::TaskError{"UNAUTHENTICATED", "media generation requires workspaceRoot"};
  AuthorizedRoots roots{*workspace, std::nullopt};
  if (auto shared = nonempty(context, "sharedRoot")) roots.shared = fs::path(*shared);
  return roots;
}

json provider_account_object(const json& instance, const provider::ProviderAccount& account) {
  json out = instance;
  out["accounts"] = json::array({json{{"id", account.id},
                                      {"accountId", account.id},
                                      {"alias", account.alias},
                                      {"key", account.key ? json(*account.key) : json(nullptr)},
                                      {"authType", account.auth_type},
                                      {"enabled", true},
                                      {"preferred", account.preferred},
                                      {"baseUrl", account.base_url ? json(*account.base_url) : json(nullptr)},
                                      {"proxy", account.proxy ? json(*account.proxy) : json(nullptr)}}});
  return out;
}

json provider_context(const json& instance, std::string_view protocol) {
  json out = instance.is_object() ? instance : json::object();
  out["selectedWireProtocol"] = std::string(protocol);
  if (auto account = provider::select_round_robin_account(out, protocol, {})) {
    if (account->key) out["key"] = *account->key;
    if (account->base_url) out["baseUrl"] = *account->base_url;
    if (account->proxy) out["proxy"] = *account->proxy;
    out["accountId"] = account->id;
  }
  return out;
}

json driver_request_context(const json& context, std::string_view driver_key, std::string_view protocol,
                            std::string_view category, std::string_view model_id) {
  json out{{"driverKey", std::string(driver_key)},
           {"protocol", std::string(protocol)},
           {"category", std::string(category)},
           {"modelId", std::string(model_id)},
           {"baseUrl", nonempty(context, "baseUrl").value_or("")},
           {"apiKey", nonempty(context, "key") ? json(*nonempty(context, "key")) : json(nullptr)},
           {"proxy", nonempty(context, "proxy") ? json(*nonempty(context, "proxy")) : json(nullptr)}};
  if (auto account = nonempty(context, "accountId")) out["accountId"] = *account;
  return out;
}

std::optional<json> model_configuration(const json& instance, std::string_view model_id, std::string_view category) {
  const json* models = find(instance, "modelObjects");
  if (!models || !models->is_array()) return std::nullopt;
  for (const json& m : *models) {
    const json* id = find(m, "id");
    if (!id) id = find(m, "modelId");
    if (!id || !id->is_string() || id->get_ref<const std::string&>() != model_id) continue;
    if (const json* c = find(m, "category"); c && !(c->is_string() && c->get_ref<const std::string&>() == category))
      continue;
    json config = json::object();
    for (const auto& [key, sources] : std::vector<std::pair<const char*, std::vector<const char*>>>{
             {"workflowId", {"workflowId", "workflow_id"}},
             {"webappId", {"webappId", "webapp_id"}},
             {"parameterMappings", {"parameterMappings", "parameter_mappings"}},
             {"nodeMappings", {"nodeMappings", "node_mappings"}},
             {"parameters", {"parameters"}},
             {"voiceId", {"voiceId", "voice_id"}}})
      for (const char* source : sources)
        if (const json* v = find(m, source)) {
          config[key] = *v;
          break;
        }
    if (config.empty()) return std::nullopt;
    return config;
  }
  return std::nullopt;
}

std::variant<fs::path, std::string> resolve_local_reference(std::string_view reference, const AuthorizedRoots& roots) {
  const std::string ref(trim(reference));
  if (ref.starts_with("task://")) {
    const std::string rest = ref.substr(7);
    const auto a = rest.find("/artifacts/");
    const std::string failure = "task reference " + ref + " cannot be resolved";
    if (a == std::string::npos) return failure;
    const std::string task_id = rest.substr(0, a);
    const std::string tail = rest.substr(a + 11);
    const auto slash = tail.find('/');
    if (slash == std::string::npos) return failure;
    const std::string index = tail.substr(0, slash), name = tail.substr(slash + 1);
    try {
      tasks::validate_task_id(task_id);
    } catch (const std::exception&) {
      return failure;
    }
    if (index.empty() || !std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        !is_task_file_name(name, index))
      return failure;
    auto resolved = resolve_in_roots("media/" + task_id + "/" + name, roots);
    if (auto* p = std::get_if<fs::path>(&resolved); p && fs::exists(*p)) return *p;
    return failure;
  }
  std::string path = ref;
  if (ref.starts_with("file://")) {
    std::string text = ref.substr(7);
    if (text.starts_with("localhost/")) text = "/" + text.substr(10);
    std::string error;
    auto decoded = percent_decode_strict(text, error);
    if (!decoded) return error;
    path = *decoded;
  }
  return resolve_in_roots(path, roots);
}

std::optional<std::string> prepare_media_input(json& input, std::string_view kind, const AuthorizedRoots& roots) {
  if (!input.is_object()) return std::nullopt;
  LocalReads reads;
  json images = json::array();
  for (const char* key : {"referenceImages", "images", "image", "mask"})
    for (const json& element : as_list(find(input, key))) {
      if (!element.is_string() || is_remote_reference(element.get_ref<const std::string&>())) continue;
      auto read = read_data_url(element.get<std::string>(), roots, "image/png", reads);
      if (read.index() == 1) return std::get<1>(read);
      const std::string& packed = std::get<0>(read);
      const auto bar = packed.find('|');
      images.push_back(json{{"mimeType", packed.substr(0, bar)}, {"data", packed.substr(bar + 1)}});
    }
  if (!images.empty()) input["images"] = std::move(images);
  std::vector<std::string> named;
  if (kind == "video")
    if (auto failure = prepare_video_references(input, roots, named, reads)) return failure;
  for (const char* key : {"firstFrame", "imageUrl", "lastFrame", "endImageUrl", "first_frame", "last_frame"}) {
    auto value = nonempty(input, key);
    if (!value || is_remote_reference(*value)) continue;
    auto read = read_data_url(*value, roots, "application/octet-stream", reads);
    if (read.index() == 1) return std::get<1>(read);
    const std::string& packed = std::get<0>(read);
    const auto bar = packed.find('|');
    input[key] = "data:" + packed.substr(0, bar) + ";base64," + packed.substr(bar + 1);
  }
  if (kind == "video") {
    for (const auto& [target, sources] :
         std::vector<std::pair<const char*, std::vector<const char*>>>{{"first_frame", {"firstFrame", "imageUrl"}},
                                                                       {"last_frame", {"lastFrame", "endImageUrl"}},
                                                                       {"aspect_ratio", {"aspectRatio"}},
                                                                       {"negative_prompt", {"negativePrompt"}},
                                                                       {"duration", {"durationSeconds", "seconds"}}}) {
      if (input.contains(target)) continue;
      for (const char* source : sources)
        if (const json* v = find(input, source)) {
          input[target] = *v;
          break;
        }
    }
    prepare_prompt_references(input, named);
  }
  return std::nullopt;
}

std::vector<MediaArtifact> artifact_descriptors(const json& artifacts, std::string_view kind) {
  std::vector<MediaArtifact> out;
  if (!artifacts.is_array()) return out;
  const std::string fallback = kind == "image"                      ? "image/png"
                               : kind == "video"                    ? "video/mp4"
                               : kind == "audio" || kind == "music" ? "audio/mpeg"
                                                                    : "application/octet-stream";
  for (const json& e : artifacts) {
    if (e.is_string()) {
      if (!e.get_ref<const std::string&>().empty()) out.push_back({fallback, e.get<std::string>(), std::nullopt});
      continue;
    }
    std::optional<std::string> mime;
    for (const char* k : {"mimeType", "mime_type", "fileType"})
      if ((mime = nonempty(e, k))) break;
    std::optional<std::string> url;
    for (const char* k : {"url", "fileUrl", "file_url"})
      if ((url = nonempty(e, k))) break;
    std::optional<std::string> bytes;
    for (const char* k : {"dataBase64", "bytesBase64", "base64"}) {
      const json* v = find(e, k);
      if (!v || !v->is_string()) continue;
      std::string text = v->get<std::string>();
      if (auto cut = text.find(";base64,"); cut != std::string::npos) text = text.substr(cut + 8);
      bytes = base64_decode(text, Base64::standard);
      if (!bytes) bytes = base64_decode(text, Base64::url_safe);
      if (bytes && bytes->empty()) bytes.reset();
      break;
    }
    if (!url && !bytes) continue;
    out.push_back({mime.value_or(fallback), url, bytes});
  }
  return out;
}

std::optional<SniffedType> media_type_from_bytes(std::string_view b) {
  const auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return SniffedType{"image/png", "png"};
  if (starts("\xFF\xD8\xFF")) return SniffedType{"image/jpeg", "jpg"};
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return SniffedType{"image/webp", "webp"};
  if (starts("GIF87a") || starts("GIF89a")) return SniffedType{"image/gif", "gif"};
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") return SniffedType{"video/mp4", "mp4"};
  if (starts("\x1A\x45\xDF\xA3")) return SniffedType{"video/webm", "webm"};
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WAVE") return SniffedType{"audio/wav", "wav"};
  if (starts("ID3")) return SniffedType{"audio/mpeg", "mp3"};
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) >= 0xE0)
    return SniffedType{"audio/mpeg", "mp3"};
  if (starts("OggS")) return SniffedType{"audio/ogg", "ogg"};
  if (starts("fLaC")) return SniffedType{"audio/flac", "flac"};
  return std::nullopt;
}

std::optional<std::string> media_type_from_extension(std::string_view extension) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"png", "image/png"},       {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},     {"webp", "image/webp"},
      {"gif", "image/gif"},       {"bmp", "image/bmp"},   {"heic", "image/heic"},     {"avif", "image/avif"},
      {"mp4", "video/mp4"},       {"webm", "video/webm"}, {"mov", "video/quicktime"}, {"mkv", "video/x-matroska"},
      {"avi", "video/x-msvideo"}, {"m4v", "video/x-m4v"}, {"mp3", "audio/mpeg"},      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},       {"flac", "audio/flac"}, {"m4a", "audio/mp4"},       {"aac", "audio/aac"},
      {"opus", "audio/opus"}};
  auto it = kTypes.find(extension);
  if (it == kTypes.end()) return std::nullopt;
  return it->second;
}

}  // namespace vq::media
