#include "infra/migration/tool_ids.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "common/json/read.hpp"
#include "common/util/unicode.hpp"

namespace vq::migration {

namespace {

struct Row {
  std::array<std::string_view, 5> inputs;
  std::string_view result;
};

constexpr std::array<Row, 13> kTable{{
    {{"@velquine/core/shell.run", "@velquine/core_shell.run", "@velquine/shell.run", "shell.run", "shell"},
     "@velquine.core:shell.run"},
    {{"@velquine/core/file.read", "@velquine/file.read", "file.read"}, "@velquine.core:file.read"},
    {{"@velquine/core/file.write", "@velquine/file.write", "file.write"}, "@velquine.core:file.write"},
    {{"@velquine/core/file.patch", "@velquine/file.patch", "file.patch"}, "@velquine.core:file.patch"},
    {{"@velquine/core/file.list", "@velquine/file.list", "file.list"}, "@velquine.core:file.list"},
    {{"@velquine/core/file.delete", "@velquine/file.delete", "file.delete"}, "@velquine.core:file.delete"},
    {{"@velquine/core/file.grep", "@velquine/file.grep", "file.grep"}, "@velquine.core:file.grep"},
    {{"@velquine/core/http.search", "@velquine/http.search", "http.search"}, "@velquine.core:http.search"},
    {{"@velquine/core/snipbox", "@velquine/snipbox", "snipbox"}, "@velquine.core:snipbox"},
    {{"@velquine/core/read_task", "@velquine.core/read_task", "read_task"}, "@velquine.core:plan.get"},
    {{"@velquine/core/write_task", "@velquine.core/write_task", "write_task"}, "@velquine.core:plan.propose"},
    {{"@velquine/media/image.generate", "@velquine/media:image.generate"}, "@velquine.core:image.generate"},
    {{"@velquine/media/video-generate"}, "@velquine.core:video.generate"},
}};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Rewrites a text value at `key` when it is a candidate; true when it changed.
bool rewrite_at(nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  const auto& text = it->get_ref<const std::string&>();
  if (text.find('@') == std::string::npos || text.find('/') == std::string::npos) return false;
  std::string next = canonical_core_tool_id(text);
  if (next == text) return false;
  *it = std::move(next);
  return true;
}

bool rewrite_metadata(nlohmann::json& meta) {
  if (!meta.is_object()) return false;
  bool changed = false;
  if (auto replay = meta.find("_modelReplayMessages"); replay != meta.end() && replay->is_array()) {
    for (auto& message : *replay) {
      changed = rewrite_at(message, "name") || changed;
      if (!message.is_object()) continue;
      auto calls = message.find("toolCalls");
      if (calls == message.end() || !calls->is_array()) continue;
      for (auto& call : *calls) changed = rewrite_at(call, "name") || changed;
    }
  }
  if (auto diags = meta.find("toolDiagnostics"); diags != meta.end() && diags->is_array()) {
    for (auto& d : *diags) changed = rewrite_at(d, "toolName") || changed;
  }
  return changed;
}

}  // namespace

std::string canonical_core_tool_id(std::string_view id) {
  const std::string_view t = vq::trim(id);
  if (t.empty()) return {};
  for (const auto& row : kTable)
    for (auto in : row.inputs)
      if (!in.empty() && in == t) return std::string(row.result);
  if (t.front() == '@') {
    const std::string_view rest = t.substr(1);
    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
      std::string scope(rest.substr(0, colon));
      for (auto& c : scope)
        if (c == '/') c = '.';
      return "@" + scope + ":" + std::string(rest.substr(colon + 1));
    }
    const auto parts = split(rest, '/');
    if (parts.size() == 3)
      return "@" + std::string(parts[0]) + "." + std::string(parts[1]) + ":" + std::string(parts[2]);
    if (parts.size() == 2) {
      if (parts[0].find('.') != std::string_view::npos) return "@" + std::string(parts[0]) + ":" + std::string(parts[1]);
      return "@" + std::string(parts[0]) + ".core:" + std::string(parts[1]);
    }
    return "@velquine.core:" + std::string(rest);
  }
  return "@velquine.core:" + std::string(t);
}

void rewrite_stored_tool_ids(sqlite::Connection& conn) {
  try {
    conn.exec(
        "UPDATE messages\n"
        "SET metadata_json = REPLACE(\n"
        "    REPLACE(metadata_json, '@velquine/core', '@velquine.core'),\n"
        "    '@velquine/', '@velquine.core:')\n"
        "WHERE metadata_json LIKE '%@velquine/%'");
  } catch (const std::exception&) {
  }
  std::vector<std::pair<std::string, std::string>> updates;
  try {
    auto stmt = conn.prepare("SELECT id, metadata_json FROM messages WHERE metadata_json LIKE '%@velquine/%'");
    for (;;) {
      bool more = false;
      try {
        more = stmt.step();
      } catch (const std::exception&) {
        break;
      }
      if (!more) break;
      std::optional<std::string> id, meta;
      try {
        id = stmt.get<std::string>(0);
        meta = stmt.get<std::string>(1);
      } catch (const std::exception&) {
        continue;
      }
      auto doc = vq::json::parse_value_or_discarded(*meta);
      if (doc.is_discarded() || !rewrite_metadata(doc)) continue;
      updates.emplace_back(*id, doc.dump());
    }
  } catch (const std::exception&) {
    return;
  }
  for (const auto& [id, meta] : updates) {
    try {
      conn.execute("UPDATE messages SET metadata_json = ?1 WHERE id = ?2", meta, id);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace vq::migration
