#pragma once
// A connector: an outside platform linked through the extension. The host side lists the
// tools the daemon runs it with, its module and the events it emits; the agent side the
// tools and skills an agent gets when it works through the connector.
#include <optional>
#include <string>
#include <vector>

#include "common/json/strict.hpp"
#include "domain/extension/skill_spec.hpp"
#include "domain/extension/tool_spec.hpp"

namespace vq::extension {

struct ConnectorHostSpec {
  std::vector<ToolSpec> tools;
  std::optional<std::string> load_instances_tool;
  std::optional<std::string> save_instances_tool;
  std::optional<std::string> wasm_module;
  std::vector<std::string> inbound_events;
  std::optional<std::string> stream_sink_event;
  friend bool operator==(const ConnectorHostSpec&, const ConnectorHostSpec&) = default;
};

struct ConnectorAgentSpec {
  std::vector<ToolSpec> tools;
  std::vector<SkillSpec> skills;
  friend bool operator==(const ConnectorAgentSpec&, const ConnectorAgentSpec&) = default;
};

struct ConnectorSpec {
  std::string id;
  std::string name;
  std::string provider;
  std::optional<std::string> description;
  ConnectorHostSpec host;
  ConnectorAgentSpec agent;
  friend bool operator==(const ConnectorSpec&, const ConnectorSpec&) = default;
};

}  // namespace vq::extension

namespace vq::json {

template <>
struct Record<extension::ConnectorHostSpec> {
  using T = extension::ConnectorHostSpec;
  static constexpr std::string_view name = "ConnectorHostSpec";
  static constexpr auto fields = std::tuple{def("tools", &T::tools).omit_empty(),
                                            opt("loadInstancesTool", &T::load_instances_tool),
                                            opt("saveInstancesTool", &T::save_instances_tool),
                                            opt("wasmModule", &T::wasm_module),
                                            def("inboundEvents", &T::inbound_events).omit_empty(),
                                            opt("streamSinkEvent", &T::stream_sink_event)};
};

template <>
struct Record<extension::ConnectorAgentSpec> {
  using T = extension::ConnectorAgentSpec;
  static constexpr std::string_view name = "ConnectorAgentSpec";
  static constexpr auto fields =
      std::tuple{def("tools", &T::tools).omit_empty(), def("skills", &T::skills).omit_empty()};
};

template <>
struct Record<extension::ConnectorSpec> {
  using T = extension::ConnectorSpec;
  static constexpr std::string_view name = "ConnectorSpec";
  static constexpr auto fields = std::tuple{req("id", &T::id),
                                            req("name", &T::name),
                                            def("provider", &T::provider),
                                            opt("description", &T::description),
                                            def("host", &T::host),
                                            def("agent", &T::agent)};
};

}  // namespace vq::json
