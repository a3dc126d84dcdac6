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

const std::string& openapi_document_body() {
  static const std::string body = serialise_document();
  return body;
}

Task<Response> serve_openapi_document(std::shared_ptr<AppState>, Request) {
  co_return json_text_response(200, openapi_document_body());
}

Task<Response> serve_docs_page(std::shared_ptr<AppState>, Request) {
  co_return text_response(200, std::string(embedded::docs_html()), "text/html; charset=utf-8");
}

}  // namespace vq::http
