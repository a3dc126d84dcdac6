#pragma once
// Serving the files of an extension's sandbox-frame renderer: only files inside the renderer's
// own folder or the extension's renderers/shared folder, only six file types, at most 8 MiB;
// on request the entry page comes back with its local scripts and stylesheets written inline.
// Blocking file work: run it on the blocking pool. Failures throw vq::Error "[CODE] message".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vq::extension {

class DynamicLoader;

inline constexpr std::uint64_t kMaxRendererAssetBytes = 8'388'608;

struct RendererAsset {
  std::string content_type;
  std::string body;
};

// The trimmed path, or "[INVALID_ARGUMENT] invalid renderer asset path ..." texts.
std::string validate_asset_path(std::string_view path);

RendererAsset serve_renderer_asset(const DynamicLoader& loader, std::string_view plugin_id,
                                   std::string_view renderer_id, std::string_view asset_path, bool inline_page);

}  // namespace vq::extension
