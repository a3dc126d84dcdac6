#pragma once
// Turning the avatar an agent asks for into what its profile stores: an HTTPS address as
// it is, or a workspace image published under ".avatars/" in the agent's own workspace.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vq::agent_store {

inline constexpr std::uintmax_t kAvatarMaxBytes = 20 * 1024 * 1024;

struct AvatarRequest {
  std::string avatar;
  std::optional<std::filesystem::path> tool_workspace;  // the call's trusted workspace
  std::vector<std::filesystem::path> shared_asset_dirs;
  std::filesystem::path own_workspace;  // the agent's own workspace
};

// The avatar text to store, or throws vq::Error with the refusal.
std::string resolve_avatar(const AvatarRequest& request);

}  // namespace vq::agent_store
