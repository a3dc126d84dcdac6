#include "open/http/server/router_message.hpp"

#include "common/log/log.hpp"
#include "common/net/http_field.hpp"
#include "common/runtime/runtime.hpp"
#include "common/util/ascii.hpp"

#include <algorithm>

namespace vq::http {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  erase(name);
  add(std::move(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return ascii_iequals(f.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (ascii_iequals(f.first, name)) return std::string_view(f.second);
  return std::nullopt;
}

bool is_visible_text(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

std::optional<std::string> header_field_fault(std::string_view name, std::string_view value) {
  if (!net::is_http_token(name)) return std::string("a header name is not a token");
  if (!net::is_field_value(value)) return "the value of header " + std::string(name) + " holds a control character";
  return std::nullopt;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

QueryMap parse_query(std::string_view raw) {
  QueryMap out;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    const auto pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    out.insert_or_assign(std::move(name), std::move(value));
  }
  return out;
}

std::string_view Request::path() const noexcept {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view Request::raw_query() const noexcept {
  std::string_view t = target;
  const auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::string_view Request::param(std::string_view name) const noexcept {
  for (const auto& [k, v] : path_params)
    if (k == name) return v;
  return {};
}

namespace {

class MemoryBodyReader final : public BodyReader {
 public:
  MemoryBodyReader(std::string body, std::size_t limit) : body_(std::move(body)), limit_(limit) {}
  rt::Task<std::optional<std::string>> read() override {
    if (at_ >= body_.size()) co_return std::nullopt;
    if (at_ >= limit_) throw BodyReadError::too_large(limit_);
    const std::size_t n = std::min({kChunk, body_.size() - at_, limit_ - at_});
    std::string piece = body_.substr(at_, n);
    at_ += n;
    co_return piece;
  }
  std::size_t limit() const noexcept override { return limit_; }

 private:
  std::string body_;
  std::size_t limit_;
  std::size_t at_ = 0;
};

}  // namespace

BodyReadError BodyReadError::too_large(std::size_t limit) {
  return BodyReadError(413, "request body is larger than " + std::to_string(limit) + " bytes");
}

Response body_read_error_response(const BodyReadError& e) {
  return text_response(e.status(), e.what(), "text/plain; charset=utf-8");
}

Response body_too_large_response(std::size_t limit) { return body_read_error_response(BodyReadError::too_large(limit)); }

rt::Task<void> drain_body_blocking(std::shared_ptr<BodyReader> body, std::function<void(std::string_view)> sink) {
  while (std::optional<std::string> piece = co_await body->read()) {
    auto feed = [sink, bytes = std::move(*piece)] { sink(bytes); };
    co_await rt::spawn_blocking(std::move(feed));
  }
}

std::shared_ptr<BodyReader> memory_body_reader(std::string body, std::size_t limit) {
  return std::make_shared<MemoryBodyReader>(std::move(body), limit);
}

std::shared_ptr<BodyReader> Request::take_body_reader(std::size_t limit) {
  if (body_reader) return std::move(body_reader);
  return memory_body_reader(std::move(body), limit);
}

Response text_response(unsigned status, std::string body, std::string_view content_type) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::string(content_type));
  r.body = std::move(body);
  return r;
}

Response empty_response(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

bool refuse_unwritable_head(Response& res) {
  std::optional<std::string> fault;
  for (const auto& [name, value] : res.headers)
    if ((fault = header_field_fault(name, value))) break;
  if (!fault) return false;
  log::error("velquined_open::http::server", "a handler built an invalid response header; answered 500 instead",
             {{"fault", *fault}, {"status", res.status}});
  res = empty_response(500);
  return true;
}

}  // namespace vq::http

namespace vq::http {

bool is_websocket_upgrade(const Request& req) noexcept {
  if (req.method != "GET") return false;
  auto upgrade = req.header("upgrade");
  auto connection = req.header("connection");
  if (!upgrade || !connection || !ascii_iequals(*upgrade, "websocket")) return false;
  // "connection" is a comma-separated token list, e.g. "keep-alive, Upgrade".
  std::string_view rest = *connection;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view token = rest.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (ascii_iequals(token, "upgrade")) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace vq::http
