#include "infra/plugin/plugin_http.hpp"

#include <array>

#include "common/log/log.hpp"
#include "common/net/bounded_answer.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/extension/network_url.hpp"
#include "infra/plugin/plugin_http_prepare.hpp"
#include "infra/plugin/plugin_http_transport.hpp"

namespace vq::plugin {
namespace {

using detail::BodyEnd;
using detail::BodyFailure;
using detail::CurlEngine;
using detail::Exchange;
using detail::ResponseHead;

constexpr std::string_view kLogTarget = "velquined::plugin";
constexpr int kRedirectLimit = 5;
constexpr std::array<std::string_view, 5> kSensitiveHeaders = {"authorization", "proxy-authorization", "cookie",
                                                               "x-api-key", "api-key"};

bool is_visible_ascii(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return false;
  }
  return true;
}

bool is_redirect_status(std::uint16_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view url) {
  auto parsed = extension::parse_url(url);
  auto host = host_key(url);
  if (!parsed || !host) return std::nullopt;
  std::uint16_t port = 0;
  if (parsed->port) {
    port = *parsed->port;
  } else if (parsed->scheme == "http") {
    port = 80;
  } else if (parsed->scheme == "https") {
    port = 443;
  } else {
    return std::nullopt;
  }
  return Origin{parsed->scheme, std::move(*host), port};
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto oa = origin_of(a);
  const auto ob = origin_of(b);
  return oa && ob && *oa == *ob;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }
bool contains_in(const std::optional<std::string>& text, std::string_view needle) {
  return text && contains(*text, needle);
}

bool body_contains(const std::shared_ptr<const PreparedBody>& body, std::string_view secret) {
  if (!body) return false;
  if (const auto* text = std::get_if<std::string>(&*body)) return contains(*text, secret);
  for (const PreparedPart& part : std::get<std::vector<PreparedPart>>(*body)) {
    if (contains(part.name, secret)) return true;
    if (part.media ? contains_in(part.filename, secret) || contains_in(part.content_type, secret)
                   : contains(part.value, secret))
      return true;
  }
  return false;
}

std::optional<std::string> first_header(const HeaderPairs& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

enum class RedirectStep { final, follow, too_many };

// Whether the response is followed under the host's rules; for `follow`, `request` becomes the
// next attempt (URL, method, body and headers).
RedirectStep plan_redirect(PreparedHttpRequest& request, const ResponseHead& head, int redirects) {
  const auto location = first_header(head.headers, "location");
  if (!is_redirect_status(head.status) || !location || !is_visible_ascii(*location)) return RedirectStep::final;
  const auto next_url = extension::resolve_url(request.url, *location);
  const auto next = next_url ? extension::parse_url(*next_url) : std::nullopt;
  if (!next || (next->scheme != "http" && next->scheme != "https")) return RedirectStep::final;
  if (redirects == kRedirectLimit) return RedirectStep::too_many;
  if (!extension::network_allows_url(request.network, *next_url)) return RedirectStep::final;

  std::string method = request.method;
  std::shared_ptr<const PreparedBody> body = request.body;
  const bool to_get = head.status == 303 ? !ascii_iequals(method, "HEAD")
                                         : (head.status == 301 || head.status == 302) && ascii_iequals(method, "POST");
  if (to_get) {
    method = "GET";
    body.reset();
  }
  HeaderPairs headers = request.headers;
  if (!same_origin(request.url, *next_url)) {
    const std::string_view secret = request.credential ? trim(*request.credential) : std::string_view();
    if (!secret.empty() && (contains(*next_url, secret) || body_contains(body, secret))) return RedirectStep::final;
    std::erase_if(headers, [&](const auto& h) {
      if (!secret.empty() && contains(h.second, secret)) return true;
      for (std::string_view name : kSensitiveHeaders)
        if (ascii_iequals(h.first, name)) return true;
      return false;
    });
  }
  request.url = *next_url;
  request.method = std::move(method);
  request.body = std::move(body);
  request.headers = std::move(headers);
  return RedirectStep::follow;
}

std::string send_failure(std::string_view url, std::string_view description) {
  return "error sending request for url (" + std::string(url) + "): " + std::string(description);
}

struct Sent {
  ResponseHead head;
  std::unique_ptr<Exchange> exchange;
};

using Attempt = std::variant<std::unique_ptr<Exchange>, std::string>;

// Hands one attempt of the request to the engine: its exchange, or the failure message.
Attempt start_attempt(const PreparedHttpRequest& request, CurlEngine& engine) {
  if (!detail::is_http_token(request.method)) return "[INVALID_ARGUMENT] invalid HTTP method: " + request.method;
  if (request.time_limit.count() == 0) return send_failure(request.url, "operation timed out");
  // The URL as the network permissions read it, never a second reading of the text.
  const auto parsed = extension::parse_url(request.url);
  if (!parsed) return send_failure(request.url, "invalid URL");
  detail::AttemptRequest attempt;
  attempt.method = request.method;
  attempt.url = parsed->text;
  attempt.headers = request.headers;
  attempt.body = request.body;
  attempt.time_limit = request.time_limit;
  attempt.proxy = request.client.route_for(parsed->scheme);
  auto started = engine.start(attempt);
  if (auto* failure = std::get_if<std::string>(&started)) return std::move(*failure);
  return std::move(std::get<std::unique_ptr<Exchange>>(started));
}

// Awaits the answer to the attempt already started, following redirects under the host's
// rules: the final response with its body still to be read, or the failure message (not yet
// redacted).
rt::Task<std::variant<Sent, std::string>> send_plugin_http_request(PreparedHttpRequest request,
                                                                   std::shared_ptr<CurlEngine> engine,
                                                                   Attempt started) {
  int redirects = 0;
  for (;;) {
    if (auto* failure = std::get_if<std::string>(&started)) co_return std::move(*failure);
    std::unique_ptr<Exchange> exchange = std::move(std::get<std::unique_ptr<Exchange>>(started));
    auto answered = co_await exchange->head();
    if (auto* failure = std::get_if<std::string>(&answered)) co_return send_failure(request.url, *failure);
    ResponseHead head = std::move(std::get<ResponseHead>(answered));
    const RedirectStep step = plan_redirect(request, head, redirects);
    if (step == RedirectStep::too_many)
      co_return "[INVALID_ARGUMENT] too many HTTP redirects (more than " + std::to_string(kRedirectLimit) + ")";
    if (step == RedirectStep::final) {
      Sent sent{std::move(head), std::move(exchange)};
      co_return std::move(sent);
    }
    ++redirects;
    started = start_attempt(request, *engine);
  }
}

// Header pairs of a response: every value of a name at its first place, values that are not
// visible ASCII left out with their names, the rest redacted.
HeaderPairs response_header_pairs(const HeaderPairs& raw, const std::optional<std::string>& credential) {
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> groups;
  for (const auto& [name, value] : raw) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == name; });
    if (it == groups.end()) it = groups.insert(groups.end(), {name, {}});
    it->second.push_back(value);
  }
  HeaderPairs out;
  for (const auto& [name, values] : groups)
    for (std::string_view value : values)
      if (is_visible_ascii(value)) out.emplace_back(std::string(name), redact_credential(std::string(value), credential));
  return out;
}

std::string body_failure(std::string_view description) { return "error reading response body: " + std::string(description); }

// The prepared request and the engine, or the failure message (not yet redacted).
std::variant<std::pair<PreparedHttpRequest, std::shared_ptr<CurlEngine>>, std::string> prepare(
    const std::shared_ptr<PluginHttpContext>& context, HttpRequest request) {
  if (!context || !context->clients) return std::string("failed to build HTTP client: no HTTP clients were given");
  auto prepared = prepare_plugin_http_request(*context, std::move(request));
  if (auto* failure = std::get_if<std::string>(&prepared)) return std::move(*failure);
  if (const auto* failure = std::get_if<std::string>(&context->clients->engine)) return *failure;
  return std::pair{std::move(std::get<PreparedHttpRequest>(prepared)),
                   std::get<std::shared_ptr<CurlEngine>>(context->clients->engine)};
}

// The final response as the guest sees its head, with the body still to be read.
struct Answer {
  std::uint16_t status = 0;
  HeaderPairs headers;
  std::unique_ptr<Exchange> body;
};

struct Begun {
  PreparedHttpRequest request;
  std::shared_ptr<CurlEngine> engine;
  Attempt first;
};

}  // namespace

struct StartedHttpExchange {
  std::optional<std::string> credential;
  std::variant<Begun, std::string> state;  // the failure not yet redacted
};

void StartedHttpExchangeDelete::operator()(StartedHttpExchange* started) const noexcept { delete started; }

StartedHttp start_plugin_http(std::shared_ptr<PluginHttpContext> context, HttpRequest request) {
  StartedHttp started(new StartedHttpExchange{context ? context->credential : std::nullopt, std::string()});
  auto ready = prepare(context, std::move(request));
  if (auto* failure = std::get_if<std::string>(&ready)) {
    started->state = std::move(*failure);
    return started;
  }
  auto& [prepared, engine] = std::get<0>(ready);
  Attempt first = start_attempt(prepared, *engine);
  started->state = Begun{std::move(prepared), std::move(engine), std::move(first)};
  return started;
}

namespace {

// Awaits the answer of a started exchange: the final response, or the failure message redacted.
rt::Task<std::variant<Answer, std::string>> exchange(StartedHttp started) {
  const std::optional<std::string> credential = started->credential;
  if (auto* failure = std::get_if<std::string>(&started->state)) co_return redact_credential(std::move(*failure), credential);
  Begun& begun = std::get<Begun>(started->state);
  auto sending = send_plugin_http_request(std::move(begun.request), std::move(begun.engine), std::move(begun.first));
  auto sent = co_await std::move(sending);
  if (auto* failure = std::get_if<std::string>(&sent)) co_return redact_credential(std::move(*failure), credential);
  Sent& response = std::get<Sent>(sent);
  Answer answer;
  answer.status = response.head.status;
  answer.headers = response_header_pairs(response.head.headers, credential);
  answer.body = std::move(response.exchange);
  co_return std::move(answer);
}

// The guest's view of an http-stream body: at most one chunk held here, handed out in reads
// no larger than asked; a failed read is logged and ends the stream like its end.
class CurlBodyStream final : public HttpBodyStream {
 public:
  CurlBodyStream(std::unique_ptr<Exchange> exchange, std::optional<std::string> credential)
      : exchange_(std::move(exchange)), credential_(std::move(credential)) {}

  rt::Task<std::optional<std::string>> read(std::size_t max) override {
    if (max == 0) co_return std::string();
    while (pos_ == chunk_.size()) {
      if (!exchange_) co_return std::nullopt;
      detail::BodyPiece piece = co_await exchange_->next();
      if (auto* data = std::get_if<std::string>(&piece)) {
        chunk_ = std::move(*data);
        pos_ = 0;
        continue;
      }
      if (auto* failure = std::get_if<BodyFailure>(&piece)) {
        const std::string message =
            redact_credential("[INCOMPLETE_STREAM] upstream body read failed: " + body_failure(failure->description),
                              credential_);
        log::warn(kLogTarget, message);
      }
      cancel();
    }
    const std::size_t n = std::min(max, chunk_.size() - pos_);
    std::string out = chunk_.substr(pos_, n);
    pos_ += n;
    co_return out;
  }

  void cancel() override {
    chunk_.clear();
    pos_ = 0;
    exchange_.reset();
  }

 private:
  std::unique_ptr<Exchange> exchange_;
  std::optional<std::string> credential_;
  std::string chunk_;
  std::size_t pos_ = 0;
};

}  // namespace

rt::Task<HttpResult<HttpResponse>> plugin_http_request(std::shared_ptr<PluginHttpContext> context,
                                                       HttpRequest request) {
  return finish_plugin_http_request(start_plugin_http(std::move(context), std::move(request)));
}

rt::Task<HttpResult<HttpStreamResponse>> plugin_http_stream(std::shared_ptr<PluginHttpContext> context,
                                                            HttpRequest request) {
  return finish_plugin_http_stream(start_plugin_http(std::move(context), std::move(request)));
}

rt::Task<HttpResult<HttpResponse>> finish_plugin_http_request(StartedHttp started) {
  const std::optional<std::string> credential = started->credential;
  auto exchanging = exchange(std::move(started));
  auto answered = co_await std::move(exchanging);
  if (auto* failure = std::get_if<std::string>(&answered)) co_return std::move(*failure);
  Answer& answer = std::get<Answer>(answered);
  // Ending here drops the exchange, which ends its transfer.
  net::BoundedAnswer reader(kWholeAnswerBound);  // past it the guest is told to stream
  std::string& body = reader.body();
  for (;;) {
    detail::BodyPiece piece = co_await answer.body->next();
    if (auto* data = std::get_if<std::string>(&piece)) {
      if (!reader.take(*data)) co_return "[INVALID_ARGUMENT] " + reader.passed_text() + "; read it with http-stream";
      continue;
    }
    if (auto* failure = std::get_if<BodyFailure>(&piece))
      co_return redact_credential(body_failure(failure->description), credential);
    break;
  }
  HttpResponse out;
  out.status = answer.status;
  out.headers = std::move(answer.headers);
  out.body = redact_credential(utf8_lossy(body), credential);
  co_return out;
}

rt::Task<HttpResult<HttpStreamResponse>> finish_plugin_http_stream(StartedHttp started) {
  const std::optional<std::string> credential = started->credential;
  auto exchanging = exchange(std::move(started));
  auto answered = co_await std::move(exchanging);
  if (auto* failure = std::get_if<std::string>(&answered)) co_return std::move(*failure);
  Answer& answer = std::get<Answer>(answered);
  HttpStreamResponse out;
  out.status = answer.status;
  out.headers = std::move(answer.headers);
  out.body = std::make_unique<CurlBodyStream>(std::move(answer.body), credential);
  co_return out;
}

std::string redact_credential(std::string text, const std::optional<std::string>& credential) {
  if (!credential) return text;
  const std::string_view secret = trim(*credential);
  if (secret.empty()) return text;
  return replace_all(std::move(text), secret, "***");
}

}  // namespace vq::plugin
