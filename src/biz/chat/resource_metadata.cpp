#include "biz/chat/resource_metadata.hpp"

#include <array>

#include "common/json/read.hpp"
#include "common/util/unicode.hpp"
#include "domain/extension/package_id.hpp"

namespace vq::chat {

namespace {

using njson = nlohmann::json;

bool one_of(std::string_view id, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (id == n) return true;
  return false;
}

bool is_file_tool(std::string_view id) {
  for (std::string_view prefix : {"@velquine.core:", "@velquine/core/"}) {
    if (!id.starts_with(prefix)) continue;
    const auto action = id.substr(prefix.size());
    return one_of(action, {"file.write", "file.read", "file.patch", "file.hash_read", "file.hash_patch"});
  }
  return false;
}

const njson* member(const njson& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// The last component, so a folder written as "out/dir/" is titled "dir"; a path with no component ("/", "")
// is its own title.
std::string title_of(const std::string& path) {
  const auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return path;
  const auto slash = path.rfind('/', end);
  const auto begin = slash == std::string::npos ? 0 : slash + 1;
  std::string last = path.substr(begin, end + 1 - begin);
  return is_valid_utf8(last) ? last : path;
}

njson file_entry(std::string_view tool_id, const std::string& path, const njson& bytes, const njson& sha256) {
  return njson{{"kind", "file"}, {"toolName", tool_id}, {"path", path},
               {"title", title_of(path)}, {"bytes", bytes}, {"sha256", sha256}};
}

void collect_paths(const njson& value, std::vector<std::string>& out) {
  static constexpr std::array<const char*, 10> kPathMembers = {
      "path",     "gallery_path", "printable_path", "output_path", "preview_path",
      "draft_path", "report_path", "pdf_path",     "video_path",  "first_png_path"};
  for (const char* name : kPathMembers)
    if (const njson* m = member(value, name); m && m->is_string()) out.push_back(m->get<std::string>());
  if (const njson* files = member(value, "files"); files && files->is_array())
    for (const auto& f : *files)
      if (const njson* p = member(f, "path"); p && p->is_string()) out.push_back(p->get<std::string>());
  if (const njson* cards = member(value, "png_cards"); cards && cards->is_array())
    for (const auto& c : *cards)
      if (c.is_string()) out.push_back(c.get<std::string>());
}

njson extension_of(std::string_view tool_id) {
  try {
    return njson(std::string(extension::parse_scoped_resource_id(tool_id).first));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

void upsert_resource_reference(std::vector<njson>& resources, njson entry) {
  const njson* path = member(entry, "path");
  if (!path || !path->is_string()) return;
  for (auto& existing : resources) {
    const njson* p = member(existing, "path");
    if (p && p->is_string() && *p == *path) {
      existing = std::move(entry);
      return;
    }
  }
  resources.push_back(std::move(entry));
}

void build_resource_references(std::vector<njson>& resources, std::string_view tool_id_in, const njson& value_in,
                               const std::string& path, std::uint64_t bytes, const std::optional<std::string>& sha256) {
  std::string tool_id(tool_id_in);
  const njson* value = &value_in;
  // A tool.invoke result stands for the call of its target tool.
  while (one_of(tool_id, {"@velquine.core:tool.invoke", "@velquine/core/tool.invoke", "@velquine.core:tool_invoke",
                          "tool.invoke", "tool_invoke"})) {
    const njson* name = member(*value, "toolName");
    if (!name) name = member(*value, "tool_name");
    if (!name || !name->is_string()) return;
    tool_id = name->get<std::string>();
    if (const njson* o = member(*value, "output")) {
      value = o;
    } else if (const njson* r = member(*value, "result")) {
      value = r;
    }
  }
  const njson sha = sha256 ? njson(*sha256) : njson(nullptr);
  if (is_file_tool(tool_id)) {
    njson entry = file_entry(tool_id, path, bytes, sha);
    const njson* image = nullptr;
    if (const njson* k = member(*value, "kind"); k && *k == "image") {
      image = value;
    } else if (const njson* data = member(*value, "data"); data && data->is_object()) {
      if (const njson* dk = member(*data, "kind"); dk && *dk == "image") image = data;
    }
    if (image) {
      entry["kind"] = "image";
      for (const char* name : {"mime", "width", "height", "attachment"}) {
        const njson* m = member(*image, name);
        entry[name] = m ? *m : njson(nullptr);
      }
    }
    upsert_resource_reference(resources, std::move(entry));
    return;
  }
  if (tool_id == "@velquine.core:file.batch_write" || tool_id == "@velquine/core/file.batch_write") {
    if (const njson* files = member(*value, "files"); files && files->is_array()) {
      for (const auto& f : *files) {
        const njson* p = member(f, "path");
        if (!p || !p->is_string()) continue;
        const njson* b = member(f, "bytes_written");
        const njson* s = member(f, "sha256");
        upsert_resource_reference(resources, file_entry(tool_id, p->get<std::string>(),
                                                        b && b->is_number_unsigned() ? *b : njson(nullptr),
                                                        s && s->is_string() ? *s : njson(nullptr)));
      }
    }
    return;
  }
  std::vector<std::string> paths;
  collect_paths(*value, paths);
  if (tool_id == "@velquine.core:shell.run" || tool_id == "@velquine/core/shell.run") {
    if (const njson* out = member(*value, "stdout"); out && out->is_string()) {
      const njson parsed = vq::json::parse_value_or_discarded(trim(out->get_ref<const std::string&>()));
      if (parsed.is_object()) collect_paths(parsed, paths);
    }
  }
  const njson extension_id = paths.empty() ? njson(nullptr) : extension_of(tool_id);
  for (const auto& p : paths) {
    njson entry = file_entry(tool_id, p, bytes, sha);
    entry["extensionId"] = extension_id;
    upsert_resource_reference(resources, std::move(entry));
  }
}

}  // namespace vq::chat
