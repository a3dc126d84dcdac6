#include "open/http/openapi/openapi.hpp"

#include "common/json/read.hpp"
#include "open/http/server/router_replies.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace vq::http {
namespace {

std::string serialise_document() {
  // nlohmann's object is a sorted map, so dumping the parsed text orders every object's keys.
  auto doc = vq::json::parse_value_or_discarded(embedded::openapi_json());
  if (doc.is_discarded()) throw std::logic_error("openapi spec is valid json");
  return doc.dump();
}

}  // namespace

const std::shared_ptr<const std::string>& openapi_document() {
  static const auto body = std::make_shared<const std::string>(serialise_document());
  return body;
}

const std::string& openapi_document_body() { return *openapi_document(); }

// Both texts are referred to by each answer, not copied into it: the routes need no token, so a
// client without one may ask for them thousands of times at once.
Task<Response> serve_openapi_document(std::shared_ptr<AppState>, Request) {
  Response res = json_text_response(200, {});
  res.shared_body = openapi_document();
  co_return res;
}

Task<Response> serve_docs_page(std::shared_ptr<AppState>, Request) {
  static const auto page = std::make_shared<const std::string>(embedded::docs_html());
  Response res = text_response(200, {}, "text/html; charset=utf-8");
  res.shared_body = page;
  co_return res;
}

}  // namespace vq::http
