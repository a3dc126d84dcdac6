// The browser tools' executor: the common preamble (trusted session, tab id, driver), the
// arguments of each tool, one BrowserDriver call, and the result the model sees.
#include "biz/tool/browser/browser_tools.hpp"
#include "biz/tool/files/sandbox_paths.hpp"
#include "common/error.hpp"
#include "common/fs/copy_content.hpp"
#include "common/fs/read_file.hpp"
#include "common/fs/regular_file.hpp"
#include "common/json/read.hpp"
#include "common/util/ascii.hpp"
#include "common/util/digest.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "domain/browser/url_policy.hpp"
#include "domain/event/daemon_event.hpp"
#include "domain/event/event_publisher.hpp"
#include "domain/fs/layout.hpp"
#include "domain/tool/vocabulary.hpp"
#include "common/util/unique_list.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vq::tool::browser_tools {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vq::browser;

namespace {

// A refused call: the failure text and its details.
struct Refusal : Error {
  explicit Refusal(std::string message, json d = json::object()) : Error(std::move(message)), details(std::move(d)) {}
  json details;
};

[[noreturn]] void refuse(std::string message, json details = json::object()) {
  throw Refusal(std::move(message), std::move(details));
}

json arg_detail(std::string_view key) { return json{{"argument", std::string(key)}}; }

std::optional<std::string> trimmed_arg(const json& args, const char* key) {
  if (!args.contains(key) || !args.at(key).is_string()) return std::nullopt;
  const std::string_view t = trim(args.at(key).get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string required_arg(const json& args, const char* key) {
  auto v = trimmed_arg(args, key);
  if (!v) refuse("[INVALID_ARGUMENT] " + std::string(key) + " is required", arg_detail(key));
  return *v;
}

bool flag(const json& args, const char* key, bool default_value = false) {
  if (!args.contains(key) || !args.at(key).is_boolean()) return default_value;
  return args.at(key).get<bool>();
}

std::optional<double> finite_number(const json& args, const char* key) {
  if (!args.contains(key) || !args.at(key).is_number()) return std::nullopt;
  const double v = args.at(key).get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// A positive integer argument, or none when absent or null; `message` when it is anything else.
std::optional<std::uint64_t> positive_integer(const json& args, const char* key, const std::string& message) {
  if (!args.contains(key) || args.at(key).is_null()) return std::nullopt;
  const json& v = args.at(key);
  if (v.is_number_unsigned() && v.get<std::uint64_t>() >= 1) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 1) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>() && v.get<double>() >= 1 &&
      v.get<double>() < 1e18)
    return static_cast<std::uint64_t>(v.get<double>());
  refuse(message, arg_detail(key));
}

std::optional<std::string> read_tab_id(const json& args) {
  if (!args.contains("tabId") || args.at("tabId").is_null()) return std::nullopt;
  const json& v = args.at("tabId");
  if (v.is_string()) {
    const std::string_view t = trim(v.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  if (v.is_number()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > 0) return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() > 0) return std::to_string(v.get<std::int64_t>());
    refuse("[INVALID_ARGUMENT] tabId must be a non-empty string or positive integer", arg_detail("tabId"));
  }
  refuse("[INVALID_ARGUMENT] tabId must be a string", arg_detail("tabId"));
}

std::optional<DriverMode> read_driver(const json& args) {
  if (!args.contains("driver") || !args.at("driver").is_string()) return std::nullopt;
  const std::string v = to_lower(trim(args.at("driver").get_ref<const std::string&>()));
  if (v == "builtin" || v == "electron") return DriverMode::builtin;
  if (v == "relay") return DriverMode::relay;
  if (v == "auto") return DriverMode::autodetect;
  refuse("[INVALID_ARGUMENT] unsupported browser driver '" + v + "'; use builtin, relay or auto");
}

std::string checked_url(const std::string& url, const BrowserCallContext& ctx) {
  if (ctx.driver == DriverMode::relay) {
    try {
      return validate_relay_navigation_url(url);
    } catch (const Error& e) {
      refuse(redact_url_credentials(e.what()));
    }
  }
  try {
    return normalize_browser_url(url);
  } catch (const Error& e) {
    refuse(e.what(), arg_detail("url"));
  }
}

json snapshot_value(const Snapshot& s) { return json(snapshot_json(s)); }

ToolOutput success(json value) { return ToolOutput{std::nullopt, std::move(value), true}; }

// "[" attribute "=" quoted escaped value "]"
std::string attribute_selector(std::string_view name, std::string_view value) {
  std::string escaped;
  for (char c : value) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '"')
      escaped += "\\\"";
    else
      escaped += c;
  }
  return "[" + std::string(name) + "=\"" + escaped + "\"]";
}

// ---- attention ----

json with_attention(json result, const json& args, const BrowserToolServices& services, const Snapshot& s) {
  const bool present = args.contains("presentToUser") && args.at("presentToUser") == true;
  const bool has_reason = args.contains("reason") && args.at("reason").is_string();
  if (!present && !has_reason) return result;
  json reason = nullptr;
  if (has_reason) {
    const std::string_view t = trim(args.at("reason").get_ref<const std::string&>());
    if (!t.empty()) reason = std::string(t);
  }
  result["presentToUser"] = true;
  result["reason"] = reason;
  if (services.events)
    services.events->publish(new_daemon_event("browser.attention", json{{"sessionId", s.session_id},
                                                                        {"url", s.url},
                                                                        {"title", s.title},
                                                                        {"presentToUser", true},
                                                                        {"reason", reason}}));
  return result;
}

// ---- files ----

void refuse_large(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec && size > kMaxBrowserFileBytes)
    refuse("[PERMISSION_DENIED] file '" + path.string() + "' exceeds the browser file limit of " +
               std::to_string(kMaxBrowserFileBytes) + " bytes",
           json{{"path", path.string()}});
}

std::vector<std::string> upload_files(const json& args, const ToolCallContext& tc) {
  UniqueList<std::string> entries;
  if (args.contains("files") && !args.at("files").is_null()) {
    if (!args.at("files").is_array())
      refuse("[INVALID_ARGUMENT] files must be an array of file paths", arg_detail("files"));
    for (const auto& item : args.at("files")) {
      if (!item.is_string() || trim(item.get_ref<const std::string&>()).empty())
        refuse("[INVALID_ARGUMENT] every entry in files must be a non-empty file path string", arg_detail("files"));
      const std::string entry(trim(item.get_ref<const std::string&>()));
      entries.add(entry);
    }
  }
  if (auto path = trimmed_arg(args, "path")) entries.add(*path);
  if (entries.empty()) refuse("[INVALID_ARGUMENT] files or path is required for browser.upload", arg_detail("files"));
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    files::PathResolution resolved = files::resolve_sandbox_path(*tc.workspace_root, entry);
    if (!resolved && tc.shared_asset_root) {
      files::PathResolution shared = files::resolve_sandbox_path(*tc.shared_asset_root, entry);
      if (shared) resolved = std::move(shared);
    }
    if (!resolved) refuse("[PERMISSION_DENIED] " + resolved.message, json{{"path", entry}});
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(*resolved.path, ec)))
      refuse("[NOT_FOUND] upload file '" + resolved.path->string() + "' does not exist or is not a regular file",
             json{{"path", entry}});
    refuse_large(*resolved.path);
    out.push_back(resolved.path->string());
  }
  return out;
}

fs::path workspace_root_ready(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) refuse("[INVALID_WORKSPACE] cannot create the workspace root: " + os_error_text(ec));
  fs::path canonical = fs::canonical(root, ec);
  if (ec) refuse("[INVALID_WORKSPACE] cannot resolve the workspace root: " + os_error_text(ec));
  if (!fs::is_directory(canonical, ec)) refuse("[INVALID_WORKSPACE] workspace root must be a directory");
  return canonical;
}

bool is_link_path(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

struct DownloadPlan {
  fs::path root;
  fs::path dir;
  std::optional<fs::path> file;
  std::optional<std::string> filename;
};

DownloadPlan plan_download(const json& args, const fs::path& workspace) {
  DownloadPlan plan;
  plan.root = workspace_root_ready(workspace);
  if (auto output = trimmed_arg(args, "outputPath")) {
    auto resolved = files::resolve_sandbox_path(plan.root, *output);
    if (!resolved) refuse("[PERMISSION_DENIED] " + resolved.message);
    const fs::path& p = *resolved.path;
    if (p == plan.root) refuse("[INVALID_ARGUMENT] outputPath must name a file, not the workspace root");
    if (is_link_path(p)) refuse("[PERMISSION_DENIED] outputPath must not be a symbolic link");
    std::error_code ec;
    if (fs::is_directory(p, ec)) refuse("[INVALID_ARGUMENT] outputPath must not be an existing directory");
    if (p.filename().empty()) refuse("[INVALID_ARGUMENT] outputPath must name a valid file");
    plan.dir = p.has_parent_path() ? p.parent_path() : plan.root;
    plan.file = p;
    plan.filename = p.filename().string();
    return plan;
  }
  const std::string dir_text = trimmed_arg(args, "outputDir").value_or("downloads");
  auto resolved = files::resolve_sandbox_path(plan.root, dir_text);
  if (!resolved) refuse("[PERMISSION_DENIED] " + resolved.message);
  plan.dir = *resolved.path;
  if (is_link_path(plan.dir)) refuse("[PERMISSION_DENIED] outputDir must not be a symbolic link");
  std::error_code ec;
  if (fs::exists(plan.dir, ec) && !fs::is_directory(plan.dir, ec))
    refuse("[INVALID_ARGUMENT] outputDir must be a directory");
  if (auto name = trimmed_arg(args, "filename")) {
    plan.filename = sanitize_download_filename(*name, true);
    if (is_link_path(plan.dir / *plan.filename))
      refuse("[PERMISSION_DENIED] target download path must not be a symbolic link");
  }
  return plan;
}

std::vector<fs::path> allowed_download_sources(const fs::path& root) {
  std::vector<fs::path> out{root};
  auto add = [&](const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (!ec) out.push_back(c);
  };
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (home) add(fs::path(home) / "Downloads");
  if (const char* xdg = std::getenv("XDG_DOWNLOAD_DIR")) add(xdg);
  if (const char* own = std::getenv("VELQUINE_BROWSER_DOWNLOAD_DIR")) add(own);
  add(fs::temp_directory_path());
  return out;
}

// SHA-256 and byte count of a file, read in 64 KiB chunks.
std::pair<std::string, std::uint64_t> hash_file(const fs::path& path) {
  // The browser names the file: anything but a regular file there is refused, not waited on.
  std::error_code ec;
  const int fd = open_regular_file(path, O_RDONLY, ec);
  if (fd < 0) refuse("[INTERNAL] open downloaded file failed: " + os_error_text(ec));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::uint64_t total = 0;
  const auto take = [&](std::string_view block) {
    EVP_DigestUpdate(md.get(), block.data(), block.size());
    total = total + block.size() < total ? UINT64_MAX : total + block.size();
    return true;
  };
  const bool read = read_fd_blocks(fd, ec, 65536, take);
  ::close(fd);
  if (!read) refuse("[INTERNAL] read downloaded file failed: " + os_error_text(ec));
  unsigned char digest[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return {to_hex(std::string_view(reinterpret_cast<const char*>(digest), len)), total};
}

json finish_download(const DownloadPlan& plan, const BrowserDownloadResult& r, const std::string& session_id) {
  const std::string final_text(trim(r.final_path));
  if (final_text.empty()) refuse("[BROWSER_ERROR] download completed without a final file path");
  const fs::path final_path(final_text);
  std::error_code ec;
  const auto st = fs::symlink_status(final_path, ec);
  // A missing file is not an error of symlink_status; it is reported as the system's "not found".
  if (!ec && !fs::exists(st)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) refuse("[NOT_FOUND] downloaded file '" + final_text + "' is unavailable: " + os_error_text(ec));
  if (!fs::is_regular_file(st)) refuse("[PERMISSION_DENIED] downloaded source must be a regular non-symlink file");
  const fs::path source = fs::canonical(final_path, ec);
  if (ec) refuse("[INTERNAL] cannot resolve downloaded file '" + final_text + "': " + os_error_text(ec));
  refuse_large(source);
  std::string name;
  if (plan.filename)
    name = *plan.filename;
  else if (r.filename && !trim(*r.filename).empty())
    name = sanitize_download_filename(*r.filename, false);
  else
    name = sanitize_download_filename(final_path.filename().string(), false);
  fs::path destination = plan.file ? *plan.file : plan.dir / name;
  if (is_link_path(destination)) refuse("[PERMISSION_DENIED] destination path must not be a symbolic link");
  fs::create_directories(destination.parent_path(), ec);
  if (ec) refuse("[INTERNAL] create download directory failed: " + os_error_text(ec));
  const fs::path dir = fs::canonical(destination.parent_path(), ec);
  if (ec) refuse("[INVALID_WORKSPACE] cannot resolve download directory: " + os_error_text(ec));
  if (!files::path_is_under(dir, plan.root)) refuse("[PERMISSION_DENIED] download destination escapes the workspace");
  destination = dir / destination.filename();
  if (is_link_path(destination)) refuse("[PERMISSION_DENIED] destination path must not be a symbolic link");
  const bool in_place = r.saved_in_workspace && files::path_is_under(source, plan.root) && source == destination;
  if (!in_place) {
    const auto sources = allowed_download_sources(plan.root);
    const bool allowed =
        std::any_of(sources.begin(), sources.end(), [&](const fs::path& s) { return files::path_is_under(source, s); });
    if (!allowed)
      refuse("[PERMISSION_DENIED] downloaded file '" + source.string() +
             "' is outside allowed browser download directories");
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) refuse("[INTERNAL] copy downloaded file into workspace failed: " + os_error_text(ec));
  }
  const fs::path saved = fs::canonical(destination, ec);
  if (ec) refuse("[INTERNAL] cannot resolve workspace download file: " + os_error_text(ec));
  if (!files::path_is_under(saved, plan.root)) refuse("[PERMISSION_DENIED] downloaded file escapes the workspace");
  const auto [sha, count] = hash_file(saved);
  const std::string mime =
      r.mime && !trim(*r.mime).empty() ? std::string(trim(*r.mime)) : browser_download_mime(saved.filename().string());
  json out{{"sessionId", session_id},
           {"path", saved.string()},
           {"workspacePath", saved.string()},
           {"relativePath", fs::relative(saved, plan.root).string()},
           {"filename", saved.filename().string()},
           {"mime", mime},
           {"byteCount", count},
           {"sha256", sha}};
  if (r.tab_id && !r.tab_id->empty()) out["tabId"] = *r.tab_id;
  if (!r.driver.empty()) out["driver"] = r.driver;
  if (r.connection_id && !r.connection_id->empty()) out["connectionId"] = *r.connection_id;
  if (r.download_id) out["downloadId"] = *r.download_id;
  if (r.url) out["url"] = redact_url_credentials(*r.url);
  return out;
}

// Copies the browser's screenshot file into the workspace. The file is the one the runtime
// named for its browser; it is opened as the regular file it must be, through no link (its
// folder taken by its real path), and copied from that descriptor within the transfer bound.
void copy_screenshot(const fs::path& source, const fs::path& copy) {
  const auto failed = [](const std::error_code& ec) {
    refuse("[INTERNAL] copy screenshot into workspace failed: " + os_error_text(ec));
  };
  std::error_code ec;
  const fs::path real_dir = fs::canonical(source.parent_path(), ec);
  if (ec) failed(ec);
  const int from = open_regular_file(real_dir / source.filename(), O_RDONLY, ec, Links::refuse_any);
  if (from < 0) failed(ec);
  struct stat st {};
  if (::fstat(from, &st) != 0) {
    ec = std::error_code(errno, std::generic_category());
    ::close(from);
    failed(ec);
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBrowserFileBytes) {
    ::close(from);
    refuse("[PERMISSION_DENIED] file '" + source.string() + "' exceeds the browser file limit of " +
               std::to_string(kMaxBrowserFileBytes) + " bytes",
           json{{"path", source.string()}});
  }
  const int to = open_regular_file(copy, O_WRONLY | O_CREAT, ec, Links::refuse_last, 0644);
  if (to < 0) {
    ::close(from);
    failed(ec);
  }
  ec = copy_file_content(from, to);
  ::close(from);
  if (::close(to) != 0 && !ec) ec = std::error_code(errno, std::generic_category());
  if (ec) failed(ec);
}

json finish_screenshot(const BrowserScreenshotResult& r, const std::optional<std::string>& output_path,
                       const std::optional<fs::path>& workspace, const std::string& session_id) {
  json out{{"sessionId", session_id},
           {"path", r.path},
           {"width", r.width},
           {"height", r.height},
           {"bytes", r.bytes},
           {"format", r.format},
           {"url", redact_url_credentials(r.url)},
           {"title", r.title}};
  if (r.tab_id && !r.tab_id->empty()) out["tabId"] = *r.tab_id;
  if (r.proxy_label && !r.proxy_label->empty()) out["proxyLabel"] = redact_url_credentials(*r.proxy_label);
  if (r.text_length) out["textLength"] = *r.text_length;
  if (r.is_blank) out["isBlank"] = *r.is_blank;
  if (r.auth_state) out["authState"] = *r.auth_state;
  if (!output_path) return out;
  const fs::path relative(*output_path);
  if (output_path->starts_with("/")) refuse("[INVALID_ARGUMENT] outputPath must be relative to the workspace");
  if (output_path->find('\0') != std::string::npos) refuse("[INVALID_ARGUMENT] outputPath must not contain NUL");
  for (const auto& part : relative)
    if (part == "..") refuse("[INVALID_ARGUMENT] outputPath must stay inside the workspace (no '..')");
  const fs::path root = workspace_root_ready(*workspace);
  const fs::path target = root / relative;
  if (is_link_path(target)) refuse("[INVALID_ARGUMENT] outputPath must not be a symbolic link");
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) refuse("[INTERNAL] create screenshot directory failed: " + os_error_text(ec));
  const fs::path dir = fs::canonical(target.parent_path(), ec);
  if (ec) refuse("[INVALID_WORKSPACE] cannot resolve outputPath: " + os_error_text(ec));
  if (!files::path_is_under(dir, root)) refuse("[INVALID_ARGUMENT] outputPath must stay inside the workspace");
  if (target.filename().empty() || target.filename() == ".") refuse("[INVALID_ARGUMENT] outputPath must name a file");
  const fs::path copy = dir / target.filename();
  copy_screenshot(fs::path(r.path), copy);
  const fs::path saved = fs::canonical(copy, ec);
  if (ec) refuse("[INTERNAL] cannot resolve copied screenshot: " + os_error_text(ec));
  out["path"] = saved.string();
  out["workspacePath"] = saved.string();
  return out;
}

// ---- the tools ----

rt::Task<json> run_tool(BrowserToolServices services, ToolCallContext tc, BrowserCallContext ctx, std::string name,
                        json args) {
  auto& runtime = services.runtime;
  const std::string tool = name.substr(std::string_view("@velquine.core:browser.").size());
  if (tool == "open" || tool == "goto") {
    BrowserOpenRequest request;
    if (tool == "goto") {
      request.url = checked_url(required_arg(args, "url"), ctx);
    } else if (auto url = trimmed_arg(args, "url")) {
      request.url = checked_url(*url, ctx);
    }
    if (tool == "open" && args.contains("proxy") && !args.at("proxy").is_null()) {
      if (!args.at("proxy").is_string()) refuse("[INVALID_ARGUMENT] proxy must be a string", arg_detail("proxy"));
      const std::string_view p = trim(args.at("proxy").get_ref<const std::string&>());
      if (p.empty()) refuse("[INVALID_ARGUMENT] proxy must be a non-empty string when provided", arg_detail("proxy"));
      request.proxy = std::string(p);
    }
    request.wait_until = trimmed_arg(args, "waitUntil");
    request.wait_for_selector = trimmed_arg(args, "waitForSelector");
    request.tab_id = ctx.tab_id;
    if (tool == "open") request.new_tab = flag(args, "newTab");
    Snapshot s;
    if (tool == "open") {
      s = co_await runtime->open_for(ctx, request);
    } else {
      BrowserNavigationOptions options{ctx.tab_id, request.wait_until, request.wait_for_selector};
      s = co_await runtime->goto_for(ctx, *request.url, options);
    }
    co_return with_attention(snapshot_value(s), args, services, s);
  }
  if (tool == "read") {
    BrowserReadRequest request;
    request.max_chars =
        positive_integer(args, "maxChars",
                         "[INVALID_ARGUMENT] maxChars must be a positive integer (clamped to 200..=30000)")
            .value_or(6000);
    request.max_chars = std::clamp<std::uint64_t>(request.max_chars, 200, 30000);
    request.selector = trimmed_arg(args, "selector");
    request.query = trimmed_arg(args, "query");
    request.include_elements = flag(args, "includeElements", true);
    request.tab_id = ctx.tab_id;
    json value = co_await runtime->read_for(ctx, request);
    if (value.is_object()) value["sessionId"] = ctx.session_id;
    co_return value;
  }
  if (tool == "query") {
    BrowserQueryRequest request;
    request.selector = required_arg(args, "selector");
    const json allowed_details{{"argument", "attributes"}, {"allowed", write_browser_attributes()}};
    if (args.contains("attributes") && !args.at("attributes").is_null()) {
      if (!args.at("attributes").is_array())
        refuse("[INVALID_ARGUMENT] attributes must be an array of allowed attribute names", allowed_details);
      for (const auto& item : args.at("attributes")) {
        if (!item.is_string() || trim(item.get_ref<const std::string&>()).empty())
          refuse("[INVALID_ARGUMENT] every entry in attributes must be a non-empty string", allowed_details);
        const std::string entry(trim(item.get_ref<const std::string&>()));
        const std::string lower = ascii_lower(entry);
        if (!is_query_attribute(lower)) {
          std::string list;
          for (const auto& a : query_attribute_whitelist()) list += (list.empty() ? "" : ", ") + a;
          refuse("[INVALID_ARGUMENT] unsupported query attribute '" + entry + "'; allowed: " + list, allowed_details);
        }
        if (std::find(request.attributes.begin(), request.attributes.end(), lower) == request.attributes.end())
          request.attributes.push_back(lower);
      }
    }
    if (args.contains("limit") && !args.at("limit").is_null()) {
      const json& v = args.at("limit");
      if (!(v.is_number_integer() && v.get<std::int64_t>() >= 1) &&
          !(v.is_number_unsigned() && v.get<std::uint64_t>() >= 1))
        refuse("[INVALID_ARGUMENT] limit must be a positive integer (1..=50)", arg_detail("limit"));
      request.limit = std::min<std::uint64_t>(v.get<std::uint64_t>(), 50);
    }
    request.tab_id = ctx.tab_id;
    const BrowserQueryResult r = co_await runtime->query(ctx, request);
    json matches = json::array();
    for (const auto& m : r.matches) {
      json attributes = json::object();
      for (const auto& [k, v] : m.attributes) attributes[k] = v;
      matches.push_back(json{{"tag", m.tag},
                             {"text", m.text},
                             {"rect", {{"x", m.x}, {"y", m.y}, {"width", m.width}, {"height", m.height}}},
                             {"attributes", attributes}});
    }
    json out{{"sessionId", ctx.session_id}, {"matches", matches}, {"total", r.total}, {"truncated", r.truncated}};
    if (r.tab_id && !r.tab_id->empty()) out["tabId"] = *r.tab_id;
    if (!r.driver.empty()) out["driver"] = r.driver;
    if (r.connection_id && !r.connection_id->empty()) out["connectionId"] = *r.connection_id;
    co_return out;
  }
  if (tool == "click") {
    ClickTarget target;
    bool found = true;
    if (auto ref = trimmed_arg(args, "ref")) {
      target.kind = ClickTarget::Kind::ref;
      target.value = *ref;
    } else if (auto text = trimmed_arg(args, "text")     ? trimmed_arg(args, "text")
                           : trimmed_arg(args, "byText") ? trimmed_arg(args, "byText")
                                                         : trimmed_arg(args, "name")) {
      target.kind = ClickTarget::Kind::text;
      target.value = *text;
      target.role = trimmed_arg(args, "role");
      target.exact = flag(args, "exact");
    } else if (auto selector = trimmed_arg(args, "selector")) {
      target.kind = ClickTarget::Kind::selector;
      target.value = *selector;
    } else if (args.contains("x") && args.contains("y")) {
      for (const char* key : {"x", "y"})
        if (!finite_number(args, key))
          refuse("[INVALID_ARGUMENT] " + std::string(key) + " must be a finite number", arg_detail(key));
      target.kind = ClickTarget::Kind::point;
      target.x = *finite_number(args, "x");
      target.y = *finite_number(args, "y");
    } else {
      found = false;
    }
    if (!found) refuse("[INVALID_ARGUMENT] click requires ref, text/byText, selector or both x and y");
    ClickOptions options;
    options.hover = flag(args, "hover");
    options.wait_for_selector = trimmed_arg(args, "waitForSelector");
    if (args.contains("waitMs") &&
        (args.at("waitMs").is_number_unsigned() ||
         (args.at("waitMs").is_number_integer() && args.at("waitMs").get<std::int64_t>() >= 0)))
      options.wait_ms = std::min<std::uint64_t>(args.at("waitMs").get<std::uint64_t>(), 10000);
    Snapshot s;
    if (options.hover || options.wait_for_selector || options.wait_ms)
      s = co_await runtime->click_with_wait_for(ctx, target, options);
    else
      s = co_await runtime->click_for(ctx, target);
    co_return snapshot_value(s);
  }
  if (tool == "type") {
    BrowserTypeRequest request;
    request.text = required_arg(args, "text");
    request.ref = trimmed_arg(args, "ref");
    request.placeholder = trimmed_arg(args, "placeholder");
    request.label = trimmed_arg(args, "label");
    request.role = trimmed_arg(args, "role");
    request.name = trimmed_arg(args, "name");
    request.selector = trimmed_arg(args, "selector");
    if (!request.selector) {
      if (request.placeholder)
        request.selector = attribute_selector("placeholder", *request.placeholder);
      else if (request.label)
        request.selector = attribute_selector("aria-label", *request.label);
      else if (request.role && request.name)
        request.selector = attribute_selector("role", *request.role) + attribute_selector("aria-label", *request.name);
      else if (request.name)
        request.selector = attribute_selector("aria-label", *request.name);
    }
    request.clear = flag(args, "clear", true);
    request.submit = flag(args, "submit");
    request.tab_id = ctx.tab_id;
    co_return snapshot_value(co_await runtime->type_for(ctx, request));
  }
  if (tool == "press") {
    BrowserKey key = parse_browser_key(args.contains("key") ? args.at("key") : json());
    co_return snapshot_value(co_await runtime->press_for(ctx, key));
  }
  if (tool == "scroll") {
    double delta_y = 0;
    if (args.contains("deltaY")) {
      auto v = finite_number(args, "deltaY");
      if (!v) refuse("[INVALID_ARGUMENT] deltaY must be a finite number");
      delta_y = *v;
    } else {
      const std::string direction = trimmed_arg(args, "direction").value_or("down");
      if (direction == "down")
        delta_y = 650;
      else if (direction == "up")
        delta_y = -650;
      else if (direction == "top")
        delta_y = -1000000;
      else if (direction == "bottom")
        delta_y = 1000000;
      else
        refuse("[INVALID_ARGUMENT] unknown direction '" + direction + "'; use down/up/top/bottom");
    }
    const double delta_x = finite_number(args, "deltaX").value_or(0);
    co_return snapshot_value(co_await runtime->scroll_for(ctx, delta_x, delta_y));
  }
  if (tool == "close") {
    const BrowserCloseResult r = co_await runtime->close_for(ctx);
    json out{{"sessionId", ctx.session_id}, {"closed", r.closed}};
    if (r.tab_id && !r.tab_id->empty()) out["tabId"] = *r.tab_id;
    if (!r.driver.empty()) out["driver"] = r.driver;
    if (r.connection_id && !r.connection_id->empty()) out["connectionId"] = *r.connection_id;
    co_return out;
  }
  if (tool == "tabs") {
    const std::string action = to_lower(required_arg(args, "action"));
    TabsAction a;
    if (action == "list")
      a = TabsAction::list;
    else if (action == "activate")
      a = TabsAction::activate;
    else if (action == "close")
      a = TabsAction::close;
    else if (action == "attach")
      a = TabsAction::attach;
    else if (action == "detach")
      a = TabsAction::detach;
    else
      refuse("[INVALID_ARGUMENT] unsupported browser.tabs action '" + action +
             "'; use list, activate, close, attach or detach");
    if ((a == TabsAction::activate || a == TabsAction::close || a == TabsAction::attach) && !ctx.tab_id)
      refuse("[INVALID_ARGUMENT] tabId is required for browser.tabs action '" + action + "'", arg_detail("tabId"));
    co_return co_await runtime->tabs_for(ctx, a);
  }
  if (tool == "upload") {
    BrowserUploadRequest request;
    auto check = [&args, tc] { return upload_files(args, tc); };
    request.files = co_await rt::spawn_blocking(std::move(check));
    request.trigger_ref = trimmed_arg(args, "triggerRef");
    request.trigger_selector = trimmed_arg(args, "triggerSelector");
    request.trigger_text = trimmed_arg(args, "triggerText");
    request.ref = trimmed_arg(args, "ref");
    request.selector = trimmed_arg(args, "selector");
    const bool any_trigger = request.trigger_ref || request.trigger_selector || request.trigger_text;
    request.intercept_file_chooser = flag(args, "interceptFileChooser", any_trigger);
    if (auto t = positive_integer(args, "timeoutMs", "[INVALID_ARGUMENT] timeoutMs must be a positive integer"))
      request.timeout_ms = std::clamp<std::uint64_t>(*t, 500, 60000);
    request.tab_id = ctx.tab_id;
    co_return snapshot_value(co_await runtime->upload(ctx, request));
  }
  if (tool == "download") {
    BrowserDownloadRequest request;
    request.trigger_ref = trimmed_arg(args, "triggerRef");
    request.trigger_selector = trimmed_arg(args, "triggerSelector");
    request.trigger_text = trimmed_arg(args, "triggerText");
    if (auto url = trimmed_arg(args, "url")) request.url = checked_url(*url, ctx);
    if (!request.trigger_ref && !request.trigger_selector && !request.trigger_text && !request.url)
      refuse(
          "[INVALID_ARGUMENT] browser.download requires at least one of triggerRef, triggerSelector, triggerText or "
          "url");
    if (auto t = positive_integer(args, "timeoutMs", "[INVALID_ARGUMENT] timeoutMs must be a positive integer"))
      request.timeout_ms = std::clamp<std::uint64_t>(*t, 1000, 300000);
    auto plan_job = [&args, root = *tc.workspace_root] { return plan_download(args, root); };
    const DownloadPlan plan = co_await rt::spawn_blocking(std::move(plan_job));
    if (plan.file) request.target_path = plan.file->string();
    request.target_dir = plan.dir.string();
    request.filename = plan.filename;
    request.tab_id = ctx.tab_id;
    const BrowserDownloadResult r = co_await runtime->download(ctx, request);
    auto finish = [plan, r, session = ctx.session_id] { return finish_download(plan, r, session); };
    co_return co_await rt::spawn_blocking(std::move(finish));
  }
  if (tool == "screenshot") {
    bool jpeg = false;
    if (args.contains("format") && args.at("format").is_string()) {
      const std::string format = ascii_lower(trim(args.at("format").get_ref<const std::string&>()));
      if (format == "jpeg" || format == "jpg")
        jpeg = true;
      else if (!format.empty() && format != "png")
        refuse("[INVALID_ARGUMENT] unsupported screenshot format '" + args.at("format").get<std::string>() +
               "'; use png or jpeg");
    }
    std::optional<std::uint8_t> quality;
    if (args.contains("quality") && !args.at("quality").is_null()) {
      const json& q = args.at("quality");
      if (!q.is_number_integer() || q.get<std::int64_t>() < 1 || q.get<std::int64_t>() > 100)
        refuse("[INVALID_ARGUMENT] quality must be an integer in 1..=100");
      quality = static_cast<std::uint8_t>(q.get<std::int64_t>());
    }
    // A blank outputPath is no outputPath: the screenshot stays where the runtime wrote it.
    const std::optional<std::string> output_path = trimmed_arg(args, "outputPath");
    const BrowserScreenshotResult r = co_await runtime->screenshot_for(ctx, jpeg, quality);
    auto finish = [r, output_path, root = tc.workspace_root, session = ctx.session_id] {
      return finish_screenshot(r, output_path, root, session);
    };
    co_return co_await rt::spawn_blocking(std::move(finish));
  }
  throw Error("[NOT_FOUND] unknown browser tool: " + name);
}

}  // namespace

BrowserKey parse_browser_key(const json& value) {
  BrowserKey key;
  if (value.is_string() && value.get_ref<const std::string&>() == " ") return BrowserKey{" ", "Space", " ", 32, 0};
  if (!value.is_string() || trim(value.get_ref<const std::string&>()).empty())
    throw Refusal{"[INVALID_ARGUMENT] key is required", arg_detail("key")};
  const std::string k(trim(value.get_ref<const std::string&>()));
  std::string key_part = k;
  std::vector<std::string> modifiers;
  if (k != "+" && k.find('+') != std::string::npos) {
    std::string head;
    if (k.size() >= 2 && k.ends_with("++")) {
      key_part = "+";
      head = k.substr(0, k.size() - 2);
    } else {
      const std::size_t last = k.rfind('+');
      key_part = k.substr(last + 1);
      head = k.substr(0, last);
      if (key_part.empty()) throw Refusal{"[INVALID_ARGUMENT] key must not end with '+' in '" + k + "'"};
    }
    if (!head.empty() || k.ends_with("++")) {
      if (!head.empty()) {
        std::size_t start = 0;
        for (;;) {
          const std::size_t plus = head.find('+', start);
          modifiers.push_back(head.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
          if (plus == std::string::npos) break;
          start = plus + 1;
        }
      }
    }
  }
  for (const std::string& raw : modifiers) {
    const std::string m = ascii_lower(trim(raw));
    if (m.empty()) throw Refusal{"[INVALID_ARGUMENT] empty modifier in key '" + k + "'"};
    if (m == "alt" || m == "option" || m == "opt")
      key.modifiers |= 1;
    else if (m == "ctrl" || m == "control")
      key.modifiers |= 2;
    else if (m == "meta" || m == "cmd" || m == "command" || m == "super" || m == "win" || m == "os")
      key.modifiers |= 4;
    else if (m == "shift")
      key.modifiers |= 8;
    else
      throw Refusal{"[INVALID_ARGUMENT] unsupported key modifier '" + std::string(trim(raw)) +
                    "'; use Control/Ctrl, Meta/Cmd, Alt/Option, Shift"};
  }
  const std::string part = key_part == "+" ? "+" : std::string(trim(key_part));
  const std::string lower = to_lower(part);
  struct Named {
    std::vector<std::string_view> names;
    const char* key;
    const char* code;
    const char* text;
    std::uint32_t vk;
  };
  static const Named named[] = {{{"enter", "return"}, "Enter", "Enter", "\r", 13},
                                {{"escape", "esc"}, "Escape", "Escape", nullptr, 27},
                                {{"tab"}, "Tab", "Tab", nullptr, 9},
                                {{"backspace"}, "Backspace", "Backspace", nullptr, 8},
                                {{"delete", "del"}, "Delete", "Delete", nullptr, 46},
                                {{"insert"}, "Insert", "Insert", nullptr, 45},
                                {{"space"}, " ", "Space", " ", 32},
                                {{"arrowup", "up"}, "ArrowUp", "ArrowUp", nullptr, 38},
                                {{"arrowdown", "down"}, "ArrowDown", "ArrowDown", nullptr, 40},
                                {{"arrowleft", "left"}, "ArrowLeft", "ArrowLeft", nullptr, 37},
                                {{"arrowright", "right"}, "ArrowRight", "ArrowRight", nullptr, 39},
                                {{"home"}, "Home", "Home", nullptr, 36},
                                {{"end"}, "End", "End", nullptr, 35},
                                {{"pageup"}, "PageUp", "PageUp", nullptr, 33},
                                {{"pagedown"}, "PageDown", "PageDown", nullptr, 34}};
  bool matched = false;
  for (const Named& n : named) {
    if (std::find(n.names.begin(), n.names.end(), lower) == n.names.end()) continue;
    key.key = n.key;
    key.code = n.code;
    if (n.text) key.text = n.text;
    key.windows_virtual_key_code = n.vk;
    matched = true;
    break;
  }
  if (!matched && lower.size() >= 2 && lower[0] == 'f' &&
      std::all_of(lower.begin() + 1, lower.end(), [](char c) { return c >= '0' && c <= '9'; }) && lower.size() <= 3) {
    const int n = std::stoi(lower.substr(1));
    if (n >= 1 && n <= 12) {
      key.key = key.code = "F" + std::to_string(n);
      key.windows_virtual_key_code = static_cast<std::uint32_t>(n + 111);
      matched = true;
    }
  }
  // One character, counted as a Unicode scalar ("é" and "中" are single characters too).
  const Utf8Step first = part.empty() ? Utf8Step{0, 0, false} : decode_utf8_at(part, 0);
  if (!matched && first.valid && first.length == part.size()) {
    const char32_t c = first.scalar;
    key.key = part;
    key.text = part;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      const char upper = static_cast<char>(c >= 'a' ? c - 32 : c);
      key.code = std::string("Key") + upper;
      key.windows_virtual_key_code = static_cast<std::uint32_t>(upper);
    } else if (c >= '0' && c <= '9') {
      key.code = std::string("Digit") + static_cast<char>(c);
      key.windows_virtual_key_code = static_cast<std::uint32_t>(c);
    } else {
      key.code = "Unidentified";
      key.windows_virtual_key_code = static_cast<std::uint32_t>(c);
    }
    matched = true;
  }
  if (!matched)
    throw Refusal{"[INVALID_ARGUMENT] unsupported key '" + part +
                  "'; use a single character, key combination (e.g. Meta+v, Control+a, Shift+Enter), or one of "
                  "Enter/Escape/Tab/Backspace/Delete/Insert/Space/Arrow*/Home/End/PageUp/PageDown/F1..F12"};
  if (key.modifiers & (1 | 2 | 4))
    key.text.reset();
  else if (key.modifiers == 8 && key.key == "Enter")
    key.text = "\r";
  return key;
}

std::string sanitize_download_filename(std::string_view name, bool strict) {
  const std::string trimmed(trim(name));
  if (strict) {
    if (trimmed.empty()) throw Refusal{"[INVALID_ARGUMENT] filename must not be empty"};
    // A NUL would end the path early in the system calls.
    if (trimmed.find('\0') != std::string::npos) throw Refusal{"[PERMISSION_DENIED] filename must not contain NUL"};
    if (!layout::is_plain_segment(trimmed))
      throw Refusal{"[PERMISSION_DENIED] filename '" + trimmed + "' must not contain path separators or traversal"};
    if (fs::path(trimmed).filename().string() != trimmed)
      throw Refusal{"[PERMISSION_DENIED] filename '" + trimmed + "' must be a single normal file name"};
    return trimmed;
  }
  const std::size_t slash = trimmed.find_last_of('/');
  std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  for (char& c : last)
    if (c == '\\' || c == '\0') c = '_';
  if (last.empty() || last == "." || last == "..") return "download.bin";
  return last;
}

std::string browser_download_mime(std::string_view filename) {
  const std::string name = to_lower(filename);
  const std::size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  static const std::pair<std::vector<std::string_view>, const char*> table[] = {{{"pdf"}, "application/pdf"},
                                                                                {{"png"}, "image/png"},
                                                                                {{"jpg", "jpeg"}, "image/jpeg"},
                                                                                {{"gif"}, "image/gif"},
                                                                                {{"webp"}, "image/webp"},
                                                                                {{"svg"}, "image/svg+xml"},
                                                                                {{"mp4", "m4v"}, "video/mp4"},
                                                                                {{"webm"}, "video/webm"},
                                                                                {{"mov"}, "video/quicktime"},
                                                                                {{"mp3"}, "audio/mpeg"},
                                                                                {{"wav"}, "audio/wav"},
                                                                                {{"m4a"}, "audio/mp4"},
                                                                                {{"ogg", "oga"}, "audio/ogg"},
                                                                                {{"zip"}, "application/zip"},
                                                                                {{"gz", "gzip"}, "application/gzip"},
                                                                                {{"tar"}, "application/x-tar"},
                                                                                {{"json"}, "application/json"},
                                                                                {{"csv"}, "text/csv"},
                                                                                {{"md", "markdown"}, "text/markdown"},
                                                                                {{"txt", "log"}, "text/plain"},
                                                                                {{"html", "htm"}, "text/html"},
                                                                                {{"xml"}, "application/xml"}};
  for (const auto& [exts, mime] : table)
    if (std::find(exts.begin(), exts.end(), ext) != exts.end()) return mime;
  return "application/octet-stream";
}

rt::Task<ToolOutput> execute_browser_tool(BrowserToolServices services, std::optional<ToolCallContext> context,
                                          std::string name, json arguments) {
  if (!is_browser_tool_id(name)) throw Error("[NOT_FOUND] unknown browser tool: " + name);
  std::optional<Refusal> refusal;
  try {
    if (!context)
      refuse("[UNAUTHENTICATED] browser tools require a trusted session; direct tool RPC cannot drive a browser");
    const std::string session_id(trim(context->session_id.value_or("")));
    if (session_id.empty()) refuse("[UNAUTHENTICATED] browser tools require a non-empty session id");
    if (arguments.is_object() && (arguments.contains("sessionId") || arguments.contains("session_id")))
      refuse("[INVALID_ARGUMENT] browser session is taken from the trusted turn, not tool arguments");
    if (arguments.is_null()) arguments = json::object();
    if (!arguments.is_object()) refuse("[INVALID_ARGUMENT] arguments must be an object");
    BrowserCallContext ctx;
    ctx.session_id = session_id;
    ctx.turn_id = context->turn_id.value_or("");
    ctx.tool_call_id = context->call_id.value_or("");
    ctx.tab_id = read_tab_id(arguments);
    ctx.driver = read_driver(arguments);
    ctx.connection_id = trimmed_arg(arguments, "connectionId");
    ctx.approvals = services.approvals;
    if (!context->workspace_root && (name.ends_with(".upload") || name.ends_with(".download")))
      refuse("[UNAUTHENTICATED] browser tools require a trusted session; direct tool RPC cannot drive a browser");
    json value = co_await run_tool(services, *context, std::move(ctx), name, std::move(arguments));
    co_return success(std::move(value));
  } catch (const Refusal& r) {
    refusal.emplace(r.what(), r.details);
  } catch (const Error& e) {
    refusal.emplace(redact_url_credentials(e.what()));
  }
  co_return tool_output_error(refusal->what(), std::move(refusal->details));
}

rt::Task<ToolOutput> BrowserTool::execute(json arguments) const {
  co_return co_await execute_browser_tool(services_, context_, definition_.name, std::move(arguments));
}

SharedTool BrowserTool::for_call_context(const ToolCallContext& context) const {
  return std::make_shared<BrowserTool>(definition_, services_, context);
}

std::vector<SharedTool> browser_tools(BrowserToolServices services) {
  std::vector<SharedTool> out;
  for (auto& d : browser_tool_definitions()) out.push_back(std::make_shared<BrowserTool>(std::move(d), services));
  return out;
}

}  // namespace vq::tool::browser_tools
