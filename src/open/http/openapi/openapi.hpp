#pragma once
// The API document (OpenAPI 3.0.3) and the browser page that renders it. Both texts are built
// into the executable; neither route checks the token.
#include "open/http/server/router.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vq::http {

namespace embedded {
// The texts as kept in the source tree (openapi.json, docs.html), built in at compile time.
std::string_view openapi_json() noexcept;
std::string_view docs_html() noexcept;
}  // namespace embedded

// The document as served: compact JSON with every object's members in ascending key order.
// Parsed and written once per process; the same bytes on every call, which every answer shares.
const std::shared_ptr<const std::string>& openapi_document();
const std::string& openapi_document_body();

// GET /api/openapi.json: 200 with the document, `content-type` "application/json".
Task<Response> serve_openapi_document(std::shared_ptr<AppState> state, Request req);
// GET /docs and GET /swagger: 200 with the viewer page, `content-type` "text/html; charset=utf-8".
Task<Response> serve_docs_page(std::shared_ptr<AppState> state, Request req);

}  // namespace vq::http
