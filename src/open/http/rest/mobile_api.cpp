#include "open/http/rest/mobile_api.hpp"

#include "common/util/time.hpp"
#include "domain/pairing/mobile_pairing.hpp"
#include "infra/attachment_store/attachment_store.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rest/json_body.hpp"
#include "open/http/rest/tasks_api.hpp"
#include "open/http/server/multipart.hpp"
#include "open/http/server/router_replies.hpp"

#include <nlohmann/json.hpp>

namespace vq::http {
namespace {

using nlohmann::json;

constexpr std::string_view kDefaultName = "upload.bin";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::size_t kFeedChunk = 64 * 1024;

Task<Response> health(std::shared_ptr<AppState>, Request) {
  co_return json_response_with_status(200, json{{"status", "ok"}, {"timestampUnixMs", std::max<std::int64_t>(unix_ms(), 0)}});
}

Task<Response> mobile_status(std::shared_ptr<AppState>, Request) {
  co_return json_response_with_status(200, pairing::pairing_status());
}

Task<Response> mobile_toggle_lan(std::shared_ptr<AppState>, Request) {
  co_return json_response_with_status(200, json{{"success", true}});
}

Task<Response> mobile_pairing_qr(std::shared_ptr<AppState>, Request) {
  co_return json_response_with_status(200, pairing::new_pairing_code());
}

Task<Response> mobile_paired_devices(std::shared_ptr<AppState>, Request) {
  co_return json_text_response(200, "[]");
}

// Sessions with their content are served by the RPC and Connect faces; this route lists none.
Task<Response> list_sessions_route(std::shared_ptr<AppState>, Request) { co_return json_text_response(200, "[]"); }

struct UploadTooLarge {};

// Stores the upload: the first file part of a multipart body, else the whole body, under the
// defaults. Both are streamed to temporary files while the body is read; the one not kept is
// dropped.
json store_upload(const std::filesystem::path& data_dir, std::string_view content_type, std::string_view body) {
  std::string name(kDefaultName);
  std::string mime(kOctetStream);
  attachments::AttachmentWriter whole(data_dir);
  std::optional<attachments::AttachmentWriter> part;
  std::optional<MultipartFileReader> reader;
  if (const auto boundary = multipart_boundary(content_type)) {
    part.emplace(data_dir);
    reader.emplace(*boundary, [&part](std::string_view bytes) { part->write(bytes); });
  }
  std::size_t total = 0;
  for (std::size_t at = 0; at < body.size(); at += kFeedChunk) {
    const std::string_view chunk = body.substr(at, kFeedChunk);
    total += chunk.size();
    if (total > kUploadLimit) throw UploadTooLarge{};
    whole.write(chunk);
    if (reader) reader->feed(chunk);
  }
  attachments::StoredAttachment stored;
  if (reader) reader->finish();
  if (reader && reader->found_file()) {
    const std::string& headers = reader->file_headers();
    if (auto file_name = multipart_file_name(headers)) name = std::move(*file_name);
    if (auto declared = multipart_content_type(headers)) mime = std::move(*declared);
    if (mime == kOctetStream) {
      const std::string_view by_name = mime_for_extension(file_extension(name));
      if (by_name != kOctetStream) mime = std::string(by_name);
    }
    stored = part->commit(name, mime);
  } else {
    stored = whole.commit(name, mime);
  }
  return json{{"id", stored.id},
              {"attachmentId", stored.id},
              {"name", stored.name},
              {"size", stored.size_bytes},
              {"sizeBytes", stored.size_bytes},
              {"mimeType", stored.mime_type},
              {"contentHash", stored.content_hash},
              {"createdAtUnixMs", stored.created_at_unix_ms}};
}

Task<Response> upload_attachment(std::shared_ptr<AppState> state, Request req) {
  std::string content_type(kOctetStream);
  if (const auto h = req.header("content-type"); h && is_visible_text(*h)) content_type = std::string(*h);
  std::function<json()> work = [data_dir = state->data_dir, content_type, body = std::move(req.body)] {
    try {
      return store_upload(data_dir, content_type, body);
    } catch (const UploadTooLarge&) {
      return json(nullptr);
    }
  };
  std::string failure;
  try {
    auto task = run_blocking_io("http.attachments.upload", std::move(work));
    json answer = co_await std::move(task);
    if (answer.is_null())
      co_return json_error_response(413, "upload exceeds the limit of " + std::to_string(kUploadLimit) + " bytes");
    co_return json_response_with_status(200, answer);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return json_error_response(500, failure);
}

}  // namespace

RouteSet health_api_routes() {
  RouteSet s;
  s.get("/api/health", health).get("/health", health);
  return s;
}

RouteSet mobile_api_routes() {
  RouteSet s;
  s.post("/api/attachments/upload", upload_attachment)
      .get("/api/v1/mobile/status", mobile_status)
      .post("/api/v1/mobile/toggle-lan", mobile_toggle_lan)
      .get("/api/v1/mobile/pairing-qr", mobile_pairing_qr)
      .get("/api/v1/mobile/paired-devices", mobile_paired_devices);
  return s;
}

RouteSet sessions_api_routes() {
  RouteSet s;
  s.get("/api/v1/sessions", list_sessions_route);
  return s;
}

}  // namespace vq::http
