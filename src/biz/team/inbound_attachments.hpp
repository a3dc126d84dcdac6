#pragma once
// Files that arrive with an inbound connector message (Base64 in the payload's "attachments"):
// stored in the attachment store under a sanitised name, and named to the lead agent by the
// workspace paths the turn copies them to.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/attachment_store/attachment_store.hpp"

namespace vq::team {

// 50 MiB; exactly that much is accepted.
inline constexpr std::size_t kMaxInboundAttachmentBytes = 52'428'800;

// The MIME type the bytes prove (PNG, JPEG, WebP, GIF), else the declared one when not blank,
// else "application/octet-stream".
std::string inbound_attachment_mime(std::string_view bytes, const std::optional<std::string>& declared);

// The stored name of one attachment element: its sanitised `name` when that has an extension,
// else the sanitised `imageKey`, `fileKey` or "attachment" with an extension from the MIME type.
std::string inbound_attachment_name(const nlohmann::json& element, const std::string& mime);

// Stores every element of payload["attachments"] that carries `dataBase64` (else `bytesBase64`)
// and rewrites it in place: the Base64 goes, `attachmentId`, `name`, `mimeType` and `sizeBytes`
// come. Elements without data stay as they are. Blocking. Throws vq::Error:
// "[INVALID_ARGUMENT] inbound attachment is not valid base64: …", "… is empty", "… exceeds 50MiB",
// and the store's own failures. What was stored before a failure stays (unreferenced files are
// collected by the storage clean-up).
std::vector<attachments::StoredAttachment> store_inbound_attachments(const std::filesystem::path& data_dir,
                                                                     nlohmann::json& payload);

// Adds "workspaceAttachments: [...]" with its sentence to the message: on its own line before the
// first "</channel_context>", else as a channel context block of its own.
std::string append_attachment_hint(std::string message, const std::vector<std::string>& workspace_paths);

}  // namespace vq::team
