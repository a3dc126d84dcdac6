#include "open/http/openapi/openapi.hpp"

#include "common/runtime/runtime.hpp"
#include "open/http/server/router_message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <set>

namespace vq::http {
namespace {

using nlohmann::json;

const std::vector<std::string> kTags = {"Health", "Daemon",      "Project", "Session",   "Provider", "Tool", "Team",
                                        "Mcp",    "Space",       "EventStream", "Vault", "Extension", "Task"};

// What the document promises about each operation: method, path, tag, required inputs (body
// members, or parameters for operations without a body) and documented statuses.
struct Op {
  std::string method, path, tag;
  std::set<std::string> required;
  std::set<std::string> statuses;
};
const std::vector<Op> kOps = {
    {"get", "/api/health", "Health", {}, {"200"}},
    {"post", "/api/rpc/provider/custom/test", "Provider", {"baseUrl"}, {"200"}},
    {"post", "/api/rpc/provider/custom/upsert", "Provider", {"name", "baseUrl"}, {"200"}},
    {"post", "/api/rpc/provider/custom/delete", "Provider", {"name"}, {"200"}},
    {"post", "/api/rpc/provider/custom/toggle", "Provider", {"name", "enabled"}, {"200"}},
    {"post", "/api/rpc/provider/custom/proxy", "Provider", {"name"}, {"200"}},
    {"post", "/api/rpc/provider/custom/list", "Provider", {}, {"200"}},
    {"post", "/api/rpc/provider/quota/get", "Provider", {}, {"200"}},
    {"get", "/api/rpc/provider/quota/get", "Provider", {}, {"200"}},
    {"get", "/api/rpc/daemon/info/get", "Daemon", {}, {"200"}},
    {"post", "/api/rpc/daemon/info/get", "Daemon", {}, {"200"}},
    {"get", "/api/rpc/project/manage/list", "Project", {}, {"200"}},
    {"post", "/api/rpc/project/manage/list", "Project", {}, {"200"}},
    {"post", "/api/rpc/project/manage/register", "Project", {}, {"501"}},
    {"post", "/api/rpc/session/chat/list", "Session", {}, {"200"}},
    {"get", "/api/rpc/session/chat/list", "Session", {}, {"200"}},
    {"post", "/api/rpc/session/chat/create", "Session", {}, {"200"}},
    {"post", "/api/rpc/session/chat/history", "Session", {"sessionId"}, {"200"}},
    {"post", "/api/rpc/session/chat/delete", "Session", {"sessionId"}, {"200"}},
    {"post", "/api/rpc/session/chat/send", "Session", {"sessionId", "content"}, {"200"}},
    {"post", "/api/rpc/session/chat/stop", "Session", {"sessionId"}, {"200"}},
    {"get", "/api/rpc/session/chat/stream", "Session", {"sessionId", "content"}, {"200"}},
    {"get", "/api/rpc/space/settings/get", "Space", {}, {"200"}},
    {"post", "/api/rpc/space/settings/get", "Space", {}, {"200"}},
    {"post", "/api/rpc/space/settings/update", "Space", {}, {"200"}},
    {"get", "/api/rpc/user/preferences/get", "Daemon", {}, {"200"}},
    {"post", "/api/rpc/user/preferences/get", "Daemon", {}, {"200"}},
    {"post", "/api/rpc/tool/execution/list", "Tool", {}, {"200"}},
    {"post", "/api/rpc/tool/execution/run", "Tool", {"tool"}, {"200", "400"}},
    {"post", "/api/rpc/team/squad/list", "Team", {}, {"200"}},
    {"post", "/api/rpc/team/squad/create", "Team", {"name"}, {"200"}},
    {"post", "/api/rpc/team/squad/update", "Team", {}, {"200"}},
    {"post", "/api/rpc/team/squad/save", "Team", {}, {"200"}},
    {"post", "/api/rpc/team/squad/select", "Team", {"squadId"}, {"200"}},
    {"post", "/api/rpc/mcp/server/list", "Mcp", {}, {"200"}},
    {"post", "/api/rpc/mcp/server/register", "Mcp", {"name", "command"}, {"200", "400"}},
    {"post", "/api/rpc/mcp/server/remove", "Mcp", {"name"}, {"200", "400", "404"}},
    {"get", "/api/rpc/event/stream/ws", "EventStream", {}, {"101"}},
    {"get", "/api/v1/vault/sync", "Vault", {}, {"200", "401"}},
    {"post", "/api/v1/vault/sync", "Vault", {"ciphertextBase64", "nonceBase64"}, {"200", "400", "401"}},
    {"get", "/api/extensions", "Extension", {}, {"200"}},
    {"delete", "/api/extensions", "Extension", {"id"}, {"200"}},
    {"post", "/api/extensions/load", "Extension", {"id"}, {"200", "400", "404"}},
    {"post", "/api/extensions/unload", "Extension", {"id"}, {"200", "400"}},
    {"delete", "/api/extensions/{id}", "Extension", {"id"}, {"200"}},
    {"get", "/api/v1/tasks", "Task", {}, {"200", "400", "401", "500"}},
    {"get", "/api/v1/tasks/get", "Task", {"taskId"}, {"200", "400", "401", "404", "500"}},
    {"get", "/api/v1/tasks/artifact", "Task", {"taskId", "index"}, {"200", "206", "400", "401", "403", "404", "500"}},
};

Response serve(Task<Response> (*handler)(std::shared_ptr<AppState>, Request), std::string target) {
  auto runtime = rt::Runtime::create({.worker_threads = 1});
  Request req;
  req.method = "GET";
  req.target = std::move(target);
  return runtime->block_on(handler(nullptr, std::move(req)));
}

std::set<std::string> required_inputs(const json& op) {
  std::set<std::string> out;
  if (op.contains("requestBody")) {
    const json& schema = op["requestBody"]["content"]["application/json"]["schema"];
    for (const auto& name : schema.value("required", json::array())) out.insert(name.get<std::string>());
  }
  for (const auto& p : op.value("parameters", json::array()))
    if (p.value("required", false)) out.insert(p["name"].get<std::string>());
  return out;
}

bool has_key_anywhere(const json& v, const std::string& key) {
  if (v.is_object()) {
    if (v.contains(key)) return true;
    for (const auto& [k, child] : v.items())
      if (has_key_anywhere(child, key)) return true;
  }
  if (v.is_array())
    for (const auto& child : v)
      if (has_key_anywhere(child, key)) return true;
  return false;
}

TEST(OpenApiDocument, ServedOnceAsSortedCompactJson) {
  const Response a = serve(serve_openapi_document, "/api/openapi.json");
  const Response b = serve(serve_openapi_document, "/api/openapi.json");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.headers.get("content-type"), "application/json");
  // Every answer refers to the one document rather than holding a copy of its own.
  ASSERT_TRUE(a.shared_body);
  EXPECT_EQ(a.shared_body, b.shared_body);
  EXPECT_EQ(a.shared_body.get(), &openapi_document_body());
  EXPECT_TRUE(a.body.empty());
  const std::string& body = *a.shared_body;
  // Compact, and member order is key order rather than the order of the source text.
  EXPECT_EQ(body.find('\n'), std::string::npos);
  EXPECT_EQ(body.rfind(R"({"info":)", 0), 0u);
  EXPECT_LT(body.find(R"("openapi":"3.0.3")"), body.find(R"("paths":)"));
  EXPECT_EQ(json::parse(body).dump(), body);
  EXPECT_EQ(json::parse(body), json::parse(embedded::openapi_json()));
}

TEST(OpenApiDocument, Structure) {
  const json doc = json::parse(openapi_document_body());
  std::set<std::string> top;
  for (const auto& [k, v] : doc.items()) top.insert(k);
  EXPECT_EQ(top, (std::set<std::string>{"info", "openapi", "paths", "servers", "tags"}));
  EXPECT_EQ(doc["openapi"], "3.0.3");
  EXPECT_EQ(doc["info"], (json{{"title", "velquine Daemon RPC API"},
                               {"description",
                                "velquine 统一三段式 RPC 接口 (/api/rpc/<domain>/<sub_domain>/<method>)、供应商管理与实时事件通道"},
                               {"version", "1.0.0"}}));
  EXPECT_EQ(doc["servers"], json::parse(R"([{"url":"/","description":"Local velquine Daemon"}])"));
  // Tag order survives: arrays keep theirs.
  std::vector<std::string> tags;
  for (const auto& t : doc["tags"]) {
    tags.push_back(t["name"]);
    EXPECT_FALSE(t["description"].get<std::string>().empty());
  }
  EXPECT_EQ(tags, kTags);
  EXPECT_FALSE(has_key_anywhere(doc, "operationId"));
  EXPECT_FALSE(has_key_anywhere(doc, "$ref"));

  const json& paths = doc["paths"];
  EXPECT_EQ(paths.size(), 40u);
  std::size_t operations = 0;
  for (const auto& [path, item] : paths.items())
    for (const auto& [method, op] : item.items()) {
      ++operations;
      ASSERT_EQ(op["tags"].size(), 1u) << method << ' ' << path;
      EXPECT_NE(std::find(kTags.begin(), kTags.end(), op["tags"][0].get<std::string>()), kTags.end());
      EXPECT_FALSE(op["summary"].get<std::string>().empty()) << method << ' ' << path;
      for (const auto& [status, r] : op["responses"].items())
        EXPECT_FALSE(r["description"].get<std::string>().empty()) << method << ' ' << path << ' ' << status;
    }
  EXPECT_EQ(operations, 48u);
  EXPECT_EQ(operations, kOps.size());

  for (const Op& want : kOps) {
    SCOPED_TRACE(want.method + " " + want.path);
    ASSERT_TRUE(paths.contains(want.path) && paths[want.path].contains(want.method));
    const json& op = paths[want.path][want.method];
    EXPECT_EQ(op["tags"][0], want.tag);
    EXPECT_EQ(required_inputs(op), want.required);
    std::set<std::string> statuses;
    for (const auto& [status, r] : op["responses"].items()) statuses.insert(status);
    EXPECT_EQ(statuses, want.statuses);
  }
}

TEST(OpenApiDocument, TellingDescriptions) {
  const json paths = json::parse(openapi_document_body())["paths"];
  const auto text_of = [&](const char* path, const char* method) { return paths[path][method].dump(); };
  EXPECT_NE(text_of("/api/rpc/project/manage/list", "get").find("恒为空"), std::string::npos);
  EXPECT_NE(text_of("/api/rpc/project/manage/register", "post").find("统一返回 HTTP 501 [GONE]"), std::string::npos);
  EXPECT_NE(text_of("/api/rpc/event/stream/ws", "get").find("支持 ?token= 认证"), std::string::npos);
  EXPECT_NE(text_of("/api/rpc/mcp/server/list", "post").find("mcp_servers.json"), std::string::npos);
  EXPECT_NE(text_of("/api/rpc/mcp/server/remove", "post").find("3 秒"), std::string::npos);
}

TEST(DocsPage, ViewerWithPinnedIntegrity) {
  const Response r = serve(serve_docs_page, "/docs");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.get("content-type"), "text/html; charset=utf-8");
  ASSERT_TRUE(r.shared_body);
  const std::string& page = *r.shared_body;
  for (const char* needle :
       {R"(<html lang="zh-CN">)", "<title>velquine Daemon - API 调试控制台</title>", "velquine Daemon API 调试控制台",
        "v1.0.0 / Dynamic RPC &amp; Provider Management", "#1e293b", "#3b82f6", "#fafafa", "#111827",
        R"(url: "/api/openapi.json")", R"(dom_id: "#swagger-ui")", "deepLinking: true", "SwaggerUIBundle.presets.apis",
        "SwaggerUIStandalonePreset", R"(layout: "BaseLayout")"})
    EXPECT_NE(page.find(needle), std::string::npos) << needle;

  // Every outside file is pinned to one exact 5.x release and checked by the browser.
  const std::regex external(R"re(<(script|link)\b[^>]*\b(src|href)="(https://[^"]+)"[^>]*>)re");
  const std::regex pinned(R"(^https://cdn\.jsdelivr\.net/npm/swagger-ui-dist@5\.\d+\.\d+/[a-z-]+\.(js|css)$)");
  const std::regex integrity(R"(\bintegrity="sha384-[A-Za-z0-9+/]{64}")");
  std::set<std::string> files;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), external); it != std::sregex_iterator(); ++it) {
    const std::string tag = it->str(0), url = it->str(3);
    EXPECT_TRUE(std::regex_match(url, pinned)) << url;
    EXPECT_TRUE(std::regex_search(tag, integrity)) << tag;
    EXPECT_NE(tag.find(R"(crossorigin="anonymous")"), std::string::npos) << tag;
    files.insert(url.substr(url.rfind('/') + 1));
  }
  EXPECT_EQ(files, (std::set<std::string>{"swagger-ui.css", "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js"}));
  // No script without a source other than the inline start-up one.
  const std::regex script_tag("<script");
  EXPECT_EQ(std::distance(std::sregex_iterator(page.begin(), page.end(), script_tag), std::sregex_iterator()), 3);
}

}  // namespace
}  // namespace vq::http
