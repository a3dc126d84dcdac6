// A small MCP server for the client's tests. The first argument picks a behaviour:
//   normal          answers one JSON text per line
//   framed          answers with Content-Length framing (and a content-type header)
//   noisy           prints log lines and blank lines on stdout around its answers
//   exit-early      writes "fatal: missing token" to stderr and exits before reading
//   no-version      answers "initialize" without a protocol version
//   bad-tool        lists a tool without a name
//   stderr-flood    writes 5000 bytes to stderr before serving
//   ignore-eof      keeps running after its input closes
//   hang            reads (and logs) every line and never answers
//   paged           hands its tools out in three pages of "tools/list", each naming the next
//   paged-loop      names the same cursor again and again
//   paged-heavy     hands out FAKE_MCP_PAGES pages (default 4), each one tool with a 256 KiB
//                   description
// Every line received is appended to the file named by FAKE_MCP_LOG when that is set.
// FAKE_MCP_TOOLS, a comma-separated list of tool names, adds them to the tools listed.
// Tool calls behave by tool name (see answer_call).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

using nlohmann::json;

namespace {

std::string g_mode = "normal";
std::vector<std::string> g_argv;
const char* g_log_path = nullptr;
bool g_tool_added = false;  // "add_tool" was called: "added_tool" is listed from then on

// The next line from the client, logged like every line received.
std::string next_line() {
  std::string line;
  if (!std::getline(std::cin, line)) std::exit(0);
  if (g_log_path) std::ofstream(g_log_path, std::ios::app) << line << "\n";
  return line;
}

void write_raw(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0) std::exit(1);
    done += static_cast<std::size_t>(n);
  }
}

void send(const json& message) {
  const std::string body = message.dump();
  if (g_mode == "noisy") write_raw("[fake] about to answer\n\n   \n");
  if (g_mode == "framed") {
    write_raw("Content-LENGTH: " + std::to_string(body.size()) + "\r\nContent-Type: application/json\r\n\r\n" + body);
  } else {
    write_raw(body + "\n");
  }
}

json reply(const json& id, json result) { return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

void answer_call(const json& id, const json& params) {
  const std::string tool = params.value("name", "");
  const json args = params.value("arguments", json());
  if (tool == "echo") return send(reply(id, {{"content", json::array({{{"type", "text"}, {"text", "ok"}}})}, {"arguments", args}}));
  if (tool == "env") {
    const char* v = std::getenv(args.value("name", "").c_str());
    return send(reply(id, {{"value", v ? json(v) : json()}}));
  }
  if (tool == "argv") return send(reply(id, {{"argv", g_argv}}));
  if (tool == "is_error") return send(reply(id, {{"isError", true}, {"content", json::array({"secret"})}}));
  if (tool == "is_error_string") return send(reply(id, {{"isError", "true"}}));
  if (tool == "is_error_text") {
    // What file servers answer for a file that is missing: the reason as text beside other content.
    json content = json::array({{{"type", "text"}, {"text", "ENOENT: no such file '/x'\n"}},
                                {{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}},
                                {{"type", "text"}, {"text", "  "}},
                                {{"type", 3}, {"text", "not text"}},
                                {{"type", "text"}, {"text", "check the path"}}});
    return send(reply(id, {{"isError", true}, {"content", content}}));
  }
  if (tool == "is_error_long") {
    json content = json::array({{{"type", "text"}, {"text", std::string(5000, 'e')}}});
    return send(reply(id, {{"isError", true}, {"content", content}}));
  }
  if (tool == "image") {
    // A screenshot-like answer: a picture (a red 4x4 PNG) between two texts.
    const char* png = "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGP4z8AARwzEcQCukw/x0F8jngAAAABJRU5ErkJggg==";
    json content = json::array({{{"type", "text"}, {"text", "before the picture"}},
                                {{"type", "image"}, {"data", png}, {"mimeType", "image/png"}},
                                {{"type", "text"}, {"text", "after the picture"}}});
    // Like file servers, it repeats the picture in its structured content.
    json structured = {{"content", json::array({content[1]})}};
    return send(reply(id, {{"content", content}, {"structuredContent", structured}}));
  }
  if (tool == "silent") return;
  if (tool == "add_tool") {
    g_tool_added = true;
    send(json{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
    return send(reply(id, "added"));
  }  // works on and on: never answers
  if (tool == "huge_text") {
    // A file read of several megabytes: one line far past the client's limit, in one answer.
    const std::string text(3 * 1048576, 'h');
    return send(reply(id, {{"content", json::array({{{"type", "text"}, {"text", text}}})}}));
  }
  if (tool == "server_requests") {
    // Requests of the server's own before its answer: it waits for each reply and reports them.
    send(json{{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"method", "ping"}});
    const json pong = json::parse(next_line(), nullptr, false);
    // Its own ids are its own business: this one is the id of the client's pending request.
    send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "roots/list"}, {"params", json::object()}});
    const json roots = json::parse(next_line(), nullptr, false);
    return send(reply(id, {{"replies", json::array({pong, roots})}}));
  }
  if (tool == "rpc_error") return send(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", "tool exploded"}}}});
  if (tool == "null_error") return send(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", nullptr}});
  if (tool == "null_result") return send(reply(id, nullptr));
  if (tool == "no_result") return send(json{{"jsonrpc", "2.0"}, {"id", id}});
  if (tool == "string_id") return send(reply(std::to_string(id.get<unsigned long long>()), "late"));
  if (tool == "bad_json") return write_raw("{not json\n");
  if (tool == "not_utf8") return write_raw("{\"a\":\"\xff\"}\n");
  if (tool == "bad_length") return write_raw("Content-Length: 12x\r\n\r\n");
  if (tool == "huge_length") return write_raw("content-length: 2000000\r\n\r\n");
  if (tool == "bad_framed_json") return write_raw("content-length: 3\r\n\r\n{x}");
  if (tool == "long_line") return write_raw(std::string(1048577, 'x') + "\n");
  if (tool == "short_body") {
    write_raw("Content-Length: 100\r\n\r\n{");
    std::exit(0);
  }
  if (tool == "chatter") {
    // A notification, a request of the server's own and an answer to another id come first.
    send(json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}}}});
    send(json{{"jsonrpc", "2.0"}, {"id", 99}, {"method", "roots/list"}});
    send(reply(id.get<unsigned long long>() + 1000, "wrong"));
    send(json::array({1, 2}));
    return send(reply(id, "right"));
  }
  if (tool == "exit") {
    std::fputs("bye: exiting now\n", stderr);
    std::exit(0);
  }
  send(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "unknown tool " + tool}}}});
}

}  // namespace

int main(int argc, char** argv) {
  g_argv.assign(argv, argv + argc);
  if (argc > 1) g_mode = argv[1];
  if (g_mode == "exit-early") {
    std::fputs("fatal: missing token\n", stderr);
    return 3;
  }
  if (g_mode == "stderr-flood") {
    std::string flood;
    for (int i = 0; i < 5000; ++i) flood.push_back(static_cast<char>('a' + i % 26));
    std::fwrite(flood.data(), 1, flood.size(), stderr);
    std::fflush(stderr);
  }
  if (g_mode == "noisy") write_raw("starting fake server\n");
  g_log_path = std::getenv("FAKE_MCP_LOG");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (g_log_path) std::ofstream(g_log_path, std::ios::app) << line << "\n";
    if (g_mode == "hang") continue;
    const json msg = json::parse(line, nullptr, false);
    if (!msg.is_object() || !msg.contains("id")) continue;
    const json id = msg["id"];
    const std::string method = msg.value("method", "");
    if (method == "initialize") {
      send(reply(id, g_mode == "no-version" ? json::object() : json{{"protocolVersion", "2024-11-05"}, {"capabilities", json::object()}}));
    } else if (method == "tools/list") {
      json tools = json::array();
      tools.push_back({{"name", "echo"}, {"description", "Echoes its arguments"}, {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}});
      tools.push_back({{"name", "bare"}});
      tools.push_back({{"name", "nullschema"}, {"description", 5}, {"inputSchema", nullptr}});
      if (g_mode == "bad-tool") tools.push_back({{"description", "nameless"}});
      if (g_tool_added) tools.push_back({{"name", "added_tool"}});
      if (const char* extra = std::getenv("FAKE_MCP_TOOLS")) {
        std::stringstream names(extra);
        for (std::string name; std::getline(names, name, ',');)
          if (!name.empty()) tools.push_back({{"name", name}});
      }
      json page = {{"tools", tools}};
      if (g_mode == "paged" || g_mode == "paged-loop") {
        const json params = msg.value("params", json::object());
        const std::string cursor = params.is_object() ? params.value("cursor", "") : "";
        if (g_mode == "paged-loop") {
          page = {{"tools", json::array({tools[cursor.empty() ? 0 : 1]})}, {"nextCursor", "again"}};
        } else if (cursor.empty()) {
          page = {{"tools", json::array({tools[0], tools[1]})}, {"nextCursor", "page-2"}};
        } else if (cursor == "page-2") {
          page = {{"tools", json::array({tools[2]})}, {"nextCursor", "page-3"}};
        } else {
          page = {{"tools", json::array({{{"name", "last_page_tool"}}})}, {"nextCursor", ""}};
        }
      }
      if (g_mode == "paged-heavy") {
        const json params = msg.value("params", json::object());
        const int at = params.is_object() ? std::atoi(params.value("cursor", "0").c_str()) : 0;
        const char* pages = std::getenv("FAKE_MCP_PAGES");
        const int last = (pages ? std::atoi(pages) : 4) - 1;
        page = {{"tools", json::array({{{"name", "heavy_" + std::to_string(at)}, {"description", std::string(256 * 1024, 'd')}}})},
                {"nextCursor", at < last ? std::to_string(at + 1) : ""}};
      }
      send(reply(id, page));
    } else if (method == "tools/call") {
      answer_call(id, msg.value("params", json::object()));
    }
  }
  if (g_mode == "ignore-eof")
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  return 0;
}
