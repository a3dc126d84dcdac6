#pragma once
// Images that file reads of a tool round show the model: the picture a file.read result names
// is read from disk, prepared like every model image and given to the next step as one user
// message after the round's tool messages.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "biz/chat/vision.hpp"
#include "domain/session/model_message.hpp"
#include "domain/tool/tool_output.hpp"

namespace vq::chat {

struct ToolImageSource {
  std::string path;  // as shown to the model
  std::string file;  // what is read
};

// A picture a tool handed over inline (an MCP server's "image" content), already decoded.
struct InlineToolImage {
  std::string tool_id;
  std::string bytes;
};

// Takes the pictures out of an ok MCP tool result: each "image" content item with base64
// data is decoded into an InlineToolImage, and its data in the value is replaced by a short
// note, so the model reads the rest of the result without the encoded picture and gets the
// picture itself as an image. Other tools' results are left alone.
std::vector<InlineToolImage> take_mcp_tool_images(std::string_view tool_id, ToolOutput& output);

// The user message with the inline pictures that could be prepared (a failure is logged and
// skipped); none when no image remains. Blocking.
std::optional<ModelMessage> inline_tool_image_message(const std::vector<InlineToolImage>& images);

// The image an ok file.read result offers, if any.
std::optional<ToolImageSource> tool_result_image(std::string_view tool_id, const ToolOutput& output);

// The sandbox roots an image of a turn must lie in: the workspace and the shared asset folder.
struct TurnImageRoots {
  std::filesystem::path workspace;
  std::optional<std::filesystem::path> shared;
};

// An image file of a turn as read: its bytes, their SHA-256 (hex) and the format its content shows.
struct TurnImageFile {
  std::string bytes;
  std::string sha256;
  ImageKind kind;
};

// Reads an image file a turn refers to, proving it is the file the path resolved to inside the
// roots: the path is resolved like a file tool's read (to its real form), the file opened
// without following a link in any component, so a folder swapped for a link since is caught,
// and looked up again the same way after reading. Throws vq::Error
// with the resolver's refusal, "image path changed after it was resolved", "image is no longer
// a regular file", "image file exceeds 50MiB", "image changed after it was read" or
// "unsupported or invalid image". Blocking.
TurnImageFile check_turn_image_file(const std::string& path, const TurnImageRoots& roots);
// The reading half of that check, for the real path the resolver gave; the same failures.
TurnImageFile read_resolved_turn_image(const std::filesystem::path& resolved);

// The user message with the images that could be prepared (a failure is logged and skipped);
// none when no image remains. Without roots no image is read. Blocking.
std::optional<ModelMessage> tool_image_message(const std::vector<ToolImageSource>& sources,
                                               const std::optional<TurnImageRoots>& roots);

}  // namespace vq::chat
