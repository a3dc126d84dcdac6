#include "infra/extension/extension_registry.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/net/bounded_answer.hpp"
#include "common/net/curl_cancel.hpp"
#include "common/runtime/worker_thread.hpp"
#include "common/util/ascii.hpp"
#include "common/util/digest.hpp"
#include "common/util/http_status.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "domain/extension/extension_summary.hpp"
#include "domain/extension/network_url.hpp"
#include "domain/extension/package_id.hpp"
#include "domain/extension/registry_index.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kDefaultIndexUrl = "https://downloads.mossfarl.com/extensions/index.json";

// Decided on the parsed host, not its spelling: an IPv4 address in 127/8, the IPv6 address ::1
// however it is written, or the name "localhost". A name that only looks like an address
// ("127.0.0.999") is a name, and not loopback.
bool is_loopback_host(const ParsedUrl& url) {
  const auto u = boost::urls::parse_uri(url.text);
  if (!u) return false;
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4: return u->host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6: return u->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: return url.host == "localhost";
    default: return false;
  }
}

std::string errno_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

using CurlHandle = std::unique_ptr<CURL, void (*)(CURL*)>;

CurlHandle new_handle() {
  static CurlGlobal global;
  CURL* h = curl_easy_init();
  if (h == nullptr) throw Error("[UNAVAILABLE] cannot initialize extension HTTP client: curl_easy_init failed");
  return CurlHandle(h, curl_easy_cleanup);
}

// Receives the body, read through the bounded reader with the sink's bound; returning false
// stops the transfer.
struct BodySink {
  virtual ~BodySink() = default;
  // The most bytes the answer may bring.
  virtual std::uint64_t bound() const = 0;
  // The final answer's status and announced length (-1 when none) once its head is read, before
  // any body byte arrives.
  virtual bool head(long /*status*/, curl_off_t /*content_length*/) { return true; }
  virtual bool take(const char* data, std::size_t n) = 0;
};

struct Answer {
  long status = 0;
  bool passed_bound = false;  // the transfer was ended at the sink's bound
};

struct HeadWatch {
  CURL* handle;
  BodySink* sink;
};

// The blank line that ends a head hands the status and the announced length to the sink;
// informational answers (1xx) are passed over, their final answer follows.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  if (line != "\r\n" && line != "\n") return len;
  auto* watch = static_cast<HeadWatch*>(user);
  long status = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(watch->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return len;
  curl_easy_getinfo(watch->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return watch->sink->head(status, length) ? len : 0;
}

constexpr std::string_view kLogTarget = "velquined_infra::extension_registry";

// What went wrong with a transfer, in the daemon's words.
std::string transfer_failure_text(CURLcode rc, const std::string& url) {
  const auto parsed = parse_url(url);
  const std::string host =
      parsed ? parsed->host + (parsed->port ? ":" + std::to_string(*parsed->port) : std::string()) : url;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "cannot resolve host " + host;
    case CURLE_COULDNT_CONNECT:
      return "cannot connect to " + host;
    case CURLE_OPERATION_TIMEDOUT:
      return "no answer from " + host + " in time";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return "cannot establish a trusted TLS connection to " + host;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return "the connection to " + host + " broke off";
    default:
      return "the transfer from " + host + " failed";
  }
}

// One GET of the URL as the bundle rule judged it (its parse, never a second reading of the
// text). No redirect is followed: a 3xx comes back as its status, so an address the bundle rule
// allowed can never hand the transfer on to another one. Throws the transport error text
// (without a code).
Answer get_once(const ParsedUrl& target, BodySink& sink, long total_timeout_ms, std::string& curl_error) {
  const std::string& url = target.text;
  // A request given up while the index was asked for starts no download after it.
  if (rt::blocking_job_cancelled()) {
    curl_error = "the request was given up";
    throw Error(curl_error);
  }
  CurlHandle h = new_handle();
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, 6000L);
  // The read time limit: less than one byte in 30 s ends the transfer.
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, 30L);
  if (total_timeout_ms > 0) curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, total_timeout_ms);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  // The request whose work this is may be answered (or time out) first: the transfer ends then.
  net::stop_with_blocking_job(h.get());
  HeadWatch watch{h.get(), &sink};
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &watch);
  net::BoundedAnswer reader(sink.bound(),
                            [&sink](std::string_view piece) { return sink.take(piece.data(), piece.size()); });
  reader.attach(h.get());
  const CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) {
    // The client's own words go to the log; the caller gets what to check.
    const std::string detail = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
    log::warn(kLogTarget, "extension download failed", {{"url", url}, {"error", detail}});
    curl_error = transfer_failure_text(rc, url);
    throw Error(curl_error);
  }
  Answer a;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &a.status);
  a.passed_bound = reader.passed();
  return a;
}

// The status and its standard reason phrase, "302 Found"; the number alone when the status has
// no standard phrase.
std::string status_text(long status) {
  const std::string_view reason = http_reason_phrase(status);
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(reason);
}

struct StringSink : BodySink {
  std::string body;
  std::uint64_t bound() const override { return kMaxRegistryIndexBytes; }
  bool take(const char* data, std::size_t n) override {
    body.append(data, n);
    return true;
  }
};

std::vector<RegistryPackage> read_index(const std::string& url) {
  StringSink sink;
  Answer a;
  try {
    const ParsedUrl target = judged_bundle_url(url);
    std::string curl_error;
    a = get_once(target, sink, 6000L, curl_error);
  } catch (const Error& e) {
    throw Error(std::string("[UNAVAILABLE] extension registry unavailable: ") + e.what());
  }
  const auto unavailable = [](const std::string& why) {
    return Error("[UNAVAILABLE] extension registry unavailable: " + why);
  };
  if (a.passed_bound) throw unavailable("index exceeds 4 MiB");
  if (a.status < 200 || a.status > 299) throw unavailable("index returned HTTP " + std::to_string(a.status));
  RemoteRegistry index;
  try {
    index = parse_remote_registry(sink.body);
  } catch (const std::exception& e) {
    // A document that does not read is refused whole: never a partial catalogue.
    throw unavailable(std::string("invalid registry index: ") + e.what());
  }
  if (index.schema_version != 1) throw unavailable("index is not a registry document with schemaVersion 1");
  std::vector<RegistryPackage> out;
  for (const RemotePackage& p : index.packages) {
    if (!is_valid_package_name(p.id) || !is_valid_version(p.version)) continue;
    try {
      check_archive_url(p.archive_url);
    } catch (const Error&) {
      continue;
    }
    RegistryPackage pkg;
    pkg.id = canonical_package_id(p.id);
    pkg.version = p.version;
    pkg.archive_url = p.archive_url;
    pkg.sha256 = p.sha256;
    pkg.size = p.size;
    pkg.official = p.official;
    json kept = remote_package_value(p);
    kept["id"] = pkg.id;
    pkg.document = std::make_shared<const json>(std::move(kept));
    out.push_back(std::move(pkg));
  }
  return out;
}

struct IndexCache {
  std::mutex mu;
  std::string url;
  std::chrono::steady_clock::time_point fetched_at;
  bool filled = false;
  RegistryIndex entries;
  std::optional<std::string> failure;
};

IndexCache& index_cache() {
  static IndexCache cache;
  return cache;
}

// Feeds the file and the digest, refusing more than the archive cap.
class FileSink : public BodySink {
 public:
  static constexpr std::string_view kTooLarge = "[INVALID_ARGUMENT] bundle archive exceeds 128 MiB";

  explicit FileSink(const fs::path& file) : file_(file) {
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) throw Error("[STORAGE] cannot create bundle download: " + errno_text(errno));
    ctx_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  }
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
    EVP_MD_CTX_free(ctx_);
  }
  // An answer that fails by its status needs no body; a successful one that announces more than
  // the cap is refused before any byte is read.
  bool head(long status, curl_off_t content_length) override {
    if (status < 200 || status > 299) return false;
    if (content_length > static_cast<curl_off_t>(kMaxBundleArchiveBytes)) {
      failure_ = std::string(kTooLarge);
      return false;
    }
    return true;
  }
  std::uint64_t bound() const override { return kMaxBundleArchiveBytes; }
  bool take(const char* data, std::size_t n) override {
    EVP_DigestUpdate(ctx_, data, n);
    while (n > 0) {
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        failure_ = "[STORAGE] cannot write bundle download: " + errno_text(errno);
        return false;
      }
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  std::string finish() {
    const int fd = fd_;
    fd_ = -1;
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw Error("[STORAGE] cannot flush bundle download: " + errno_text(errno));
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    return to_hex(std::string_view(reinterpret_cast<const char*>(out.data()), len));
  }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  fs::path file_;
  int fd_ = -1;
  EVP_MD_CTX* ctx_ = nullptr;
  std::optional<std::string> failure_;
};

}  // namespace

std::string registry_index_url() {
  if (const char* env = std::getenv("VELQUINE_EXTENSION_REGISTRY_URL")) {
    const std::string_view t = trim(env);
    if (!t.empty()) return std::string(t);
  }
  return std::string(kDefaultIndexUrl);
}

ParsedUrl judged_bundle_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) throw Error("[INVALID_ARGUMENT] invalid bundle URL");
  const bool https = parsed->scheme == "https" && !parsed->host.empty();
  const bool loopback_http = parsed->scheme == "http" && is_loopback_host(*parsed);
  if ((!https && !loopback_http) || !parsed->user.empty() || !parsed->password.empty()) {
    throw Error("[INVALID_ARGUMENT] bundle URL must use HTTPS or loopback HTTP without credentials");
  }
  return std::move(*parsed);
}

void check_bundle_url(std::string_view url) { judged_bundle_url(url); }

void check_archive_url(std::string_view url) {
  check_bundle_url(url);
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !std::string_view(parsed->encoded_path()).ends_with(".tar.gz")) {
    throw Error("[INVALID_ARGUMENT] bundle URL must point to a .tar.gz archive");
  }
}

RegistryIndex fetch_registry_index() {
  IndexCache& cache = index_cache();
  std::lock_guard lock(cache.mu);
  const std::string url = registry_index_url();
  const auto now = std::chrono::steady_clock::now();
  if (!cache.filled || cache.url != url || now - cache.fetched_at >= std::chrono::seconds(60)) {
    cache.filled = true;
    cache.url = url;
    cache.fetched_at = now;
    cache.entries.reset();
    cache.failure.reset();
    try {
      cache.entries = std::make_shared<const std::vector<RegistryPackage>>(read_index(url));
    } catch (const Error& e) {
      cache.failure = e.what();
    }
    // A fetch stopped because its request was given up says nothing of the registry: not kept.
    if (cache.failure && rt::blocking_job_cancelled()) {
      cache.filled = false;
      throw Error(*cache.failure);
    }
  }
  if (cache.failure) throw Error(*cache.failure);
  return cache.entries;
}

void invalidate_registry_index_cache() {
  IndexCache& cache = index_cache();
  std::lock_guard lock(cache.mu);
  cache.filled = false;
  cache.entries.reset();
  cache.failure.reset();
}

json registry_package_summary(const json& package) {
  json manifest = json::object();
  manifest["id"] = package.value("id", "");
  manifest["name"] = package.value("name", "");
  manifest["version"] = package.value("version", "");
  for (const char* key : {"description", "author"}) {
    if (auto it = package.find(key); it != package.end()) manifest[key] = *it;
  }
  manifest["official"] = package.value("official", json(false)) == json(true);
  const json capabilities = package.value("capabilities", json::object());
  for (const char* key : {"tools", "renderers", "providerDrivers", "connectors", "skills", "genui"}) {
    if (capabilities.is_object() && capabilities.contains(key)) {
      manifest[key] = capabilities[key];
    } else {
      manifest[key] = json::array();
    }
  }
  ContributionCounts counts;
  if (auto it = package.find("counts"); it != package.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_number_unsigned()) counts[k] = v.get<std::uint64_t>();
    }
  }
  const std::string source = package.value("id", "") + "@" + package.value("version", "");
  json summary = build_extension_summary(std::move(manifest), source, false, false, counts);
  summary["remoteArchiveUrl"] = package.value("archiveUrl", "");
  summary["remoteSha256"] = package.contains("sha256") && package["sha256"].is_string() ? package["sha256"] : json();
  summary["archiveSize"] = package.contains("size") && package["size"].is_number() ? package["size"] : json();
  return summary;
}

void download_bundle_archive_file(const std::string& url, const fs::path& file,
                                  const std::optional<std::string>& expected_sha256,
                                  std::chrono::milliseconds time_limit) {
  std::unique_ptr<FileSink> sink;
  auto cleanup = [&] {
    sink.reset();
    std::error_code ec;
    fs::remove(file, ec);
  };
  try {
    const ParsedUrl target = judged_bundle_url(url);
    sink = std::make_unique<FileSink>(file);
    std::string curl_error;
    const Answer a = get_once(target, *sink, static_cast<long>(time_limit.count()), curl_error);
    if (a.status < 200 || a.status > 299) throw Error("[UNAVAILABLE] bundle download returned HTTP " + status_text(a.status));
    if (a.passed_bound) throw Error(std::string(FileSink::kTooLarge));
    if (sink->failure()) throw Error(*sink->failure());
    const std::string digest = sink->finish();
    if (expected_sha256 && ascii_lower(*expected_sha256) != digest) {
      throw Error("[CONFLICT] bundle archive SHA-256 does not match registry");
    }
  } catch (const Error& e) {
    cleanup();
    const std::string text = e.what();
    if (text.starts_with("[")) throw;
    throw Error("[UNAVAILABLE] bundle download failed: " + text);
  }
}

}  // namespace vq::extension
