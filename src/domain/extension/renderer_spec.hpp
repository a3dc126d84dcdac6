#pragma once
// A renderer: a page that an extension contributes to the desktop app, where it may be
// placed and which content it is chosen for. Keys are read only in the form written.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/strict.hpp"

namespace vq::extension {

enum class RendererSurface : std::uint8_t { SandboxFrame, NativeWebview };
enum class RendererPlacement : std::uint8_t { DrawerTab, Sidebar, MessageBlock, Window };

struct RendererMatchRule {
  std::vector<std::string> schemes;
  std::vector<std::string> extensions;
  std::vector<std::string> mime_prefixes;
  std::vector<std::string> entity_types;
  friend bool operator==(const RendererMatchRule&, const RendererMatchRule&) = default;
};

struct RendererSpec {
  std::string id;
  std::string title;
  std::optional<std::string> title_zh;
  std::optional<std::string> icon;
  RendererSurface surface = RendererSurface::SandboxFrame;
  std::optional<std::string> entry;
  std::vector<RendererPlacement> placements;
  std::optional<RendererPlacement> default_placement;
  RendererMatchRule match;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> permissions;
  friend bool operator==(const RendererSpec&, const RendererSpec&) = default;
};

}  // namespace vq::extension

namespace vq::json {

template <>
struct Enum<extension::RendererSurface> {
  using E = extension::RendererSurface;
  static constexpr std::string_view name = "RendererSurface";
  static constexpr std::array<std::pair<E, std::string_view>, 2> variants{
      {{E::SandboxFrame, "sandbox-frame"}, {E::NativeWebview, "native-webview"}}};
};

template <>
struct Enum<extension::RendererPlacement> {
  using E = extension::RendererPlacement;
  static constexpr std::string_view name = "RendererPlacement";
  static constexpr std::array<std::pair<E, std::string_view>, 4> variants{{{E::DrawerTab, "drawer-tab"},
                                                                           {E::Sidebar, "sidebar"},
                                                                           {E::MessageBlock, "message-block"},
                                                                           {E::Window, "window"}}};
};

template <>
struct Record<extension::RendererMatchRule> {
  using T = extension::RendererMatchRule;
  static constexpr std::string_view name = "RendererMatchRule";
  static constexpr auto fields = std::tuple{
      def("schemes", &T::schemes).omit_empty(), def("extensions", &T::extensions).omit_empty(),
      def("mimePrefixes", &T::mime_prefixes).omit_empty(), def("entityTypes", &T::entity_types).omit_empty()};
};

template <>
struct Record<extension::RendererSpec> {
  using T = extension::RendererSpec;
  static constexpr std::string_view name = "RendererSpec";
  static constexpr auto fields = std::tuple{req("id", &T::id),
                                            req("title", &T::title),
                                            opt("titleZh", &T::title_zh),
                                            opt("icon", &T::icon),
                                            req("surface", &T::surface),
                                            opt("entry", &T::entry),
                                            req("placements", &T::placements),
                                            opt("defaultPlacement", &T::default_placement),
                                            def("match", &T::match),
                                            def("allowedTools", &T::allowed_tools).omit_empty(),
                                            def("permissions", &T::permissions).omit_empty()};
};

}  // namespace vq::json
