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

// The upload as it arrives: the first file part of a multipart body, else the whole body, each
// streamed to a hidden temporary file of the attachments folder; the one not kept is dropped.
// Once a file part has begun the whole body can no longer be the outcome and stops being kept.
// Blocking; used from one task at a time.
class UploadSink {
 public:
  UploadSink(const std::filesystem::path& data_dir, std::string_view content_type) : whole_(std::in_place, data_dir) {
    if (const auto boundary = multipart_boundary(content_type)) {
      part_.emplace(data_dir);
      reader_.emplace(*boundary, [this](std::string_view bytes) { part_->write(bytes); });
    }
  }

  void feed(std::string_view chunk) {
    if (whole_) whole_->write(chunk);
    if (!reader_) return;
    reader_->feed(chunk);
    if (reader_->found_file()) whole_.reset();
  }

  json commit() {
    std::string name(kDefaultName);
    std::string mime(kOctetStream);
    if (reader_) reader_->finish();
    attachments::StoredAttachment stored;
    if (reader_ && reader_->found_file()) {
      const std::string& headers = reader_->file_headers();
      if (auto file_name = multipart_file_name(headers)) name = std::move(*file_name);
      if (auto declared = multipart_content_type(headers)) mime = std::move(*declared);
      if (mime == kOctetStream) {
        const std::string_view by_name = mime_for_extension(file_extension(name));
        if (by_name != kOctetStream) mime = std::string(by_name);
      }
      stored = part_->commit(name, mime);
    } else {
      stored = whole_->commit(name, mime);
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

 private:
  std::optional<attachments::AttachmentWriter> whole_;
  std::optional<attachments::AttachmentWriter> part_;
  std::optional<MultipartFirstFile> reader_;
};

// Reads the body piece by piece into the sink; a body that cannot be read is answered as the
// server answers one, a store failure 500 {"error": text}. Temporary files go with the sink.
Task<Response> upload_attachment(std::shared_ptr<AppState> state, Request req) {
  std::string content_type(kOctetStream);
  if (const auto h = req.header("content-type"); h && is_visible_text(*h)) content_type = std::string(*h);
  const std::shared_ptr<BodyReader> body = req.take_body_reader(kUploadLimit);
  std::optional<BodyReadError> unread;
  std::string failure;
  try {
    auto make = [data_dir = state->data_dir, content_type] { return std::make_shared<UploadSink>(data_dir, content_type); };
    const std::shared_ptr<UploadSink> sink = co_await rt::spawn_blocking(std::move(make));
    std::function<void(std::string_view)> feed = [sink](std::string_view bytes) { sink->feed(bytes); };
    auto drain = drain_body_blocking(body, std::move(feed));
    co_await std::move(drain);
    std::function<json()> commit = [sink] { return sink->commit(); };
    auto task = run_blocking_io("http.attachments.upload", std::move(commit));
    json answer = co_await std::move(task);
    co_return json_response_with_status(200, answer);
  } catch (const BodyReadError& e) {
    unread = e;
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (unread) co_return body_read_error_response(*unread);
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
  s.post_streamed("/api/attachments/upload", kUploadLimit, upload_attachment)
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
