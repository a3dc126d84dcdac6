#pragma once
// The JSON codecs of the agent records, for modules that read or write them inside
// larger documents (json::read<AgentProfile>(node), json::write(writer, memory), ...).
#include "common/json/strict.hpp"
#include "domain/agent/agent_memory.hpp"
#include "domain/agent/agent_profile.hpp"

namespace vq::json {

template <>
struct Record<AgentCapabilityRef> {
  static constexpr std::string_view name = "AgentCapabilityRef";
  static constexpr auto fields = std::tuple{
      req("id", &AgentCapabilityRef::id),
      req("kind", &AgentCapabilityRef::kind),
      req("name", &AgentCapabilityRef::name),
      def("nameZh", &AgentCapabilityRef::name_zh).omit_empty(),
      def("nameEn", &AgentCapabilityRef::name_en).omit_empty(),
      req("description", &AgentCapabilityRef::description),
      req("source", &AgentCapabilityRef::source)};
};

template <>
struct Record<AgentProfile> {
  static constexpr std::string_view name = "AgentProfile";
  static constexpr auto fields = std::tuple{
      req("id", &AgentProfile::id),
      req("likeness", &AgentProfile::likeness),
      opt("name", &AgentProfile::name),
      opt("signature", &AgentProfile::signature),
      opt("description", &AgentProfile::description),
      opt("avatar", &AgentProfile::avatar),
      opt("status", &AgentProfile::status),
      opt("personality", &AgentProfile::personality),
      opt("tone", &AgentProfile::tone),
      opt("systemPrompt", &AgentProfile::system_prompt),
      opt("desiredWork", &AgentProfile::desired_work),
      def("model", &AgentProfile::model),
      def("roleModels", &AgentProfile::role_models),
      def("skills", &AgentProfile::skills).omit_empty(),
      def("tools", &AgentProfile::tools).omit_empty(),
      def("skillRefs", &AgentProfile::skill_refs),
      def("toolRefs", &AgentProfile::tool_refs),
      def("roleModelRefs", &AgentProfile::role_model_refs)};
};

template <>
struct Record<MemoryStepContribution> {
  static constexpr std::string_view name = "MemoryStepContribution";
  static constexpr auto fields = std::tuple{
      req("step", &MemoryStepContribution::step),
      opt("toolOrSkill", &MemoryStepContribution::tool_or_skill),
      def("contribution", &MemoryStepContribution::contribution),
      def("rationale", &MemoryStepContribution::rationale).omit_empty()};
};

template <>
struct Record<AgentMemory> {
  static constexpr std::string_view name = "AgentMemory";
  static constexpr auto fields = std::tuple{
      req("id", &AgentMemory::id),
      req("tier", &AgentMemory::tier),
      req("content", &AgentMemory::content),
      opt("firstWrittenAtMs", &AgentMemory::first_written_at_ms),
      opt("lastRecalledAtMs", &AgentMemory::last_recalled_at_ms),
      def("recallCount", &AgentMemory::recall_count),
      def("taskCategory", &AgentMemory::task_category).omit_empty(),
      def("contributionScore", &AgentMemory::contribution_score),
      def("keySteps", &AgentMemory::key_steps).omit_empty()};
};

// Null counts as absent for the reference's display names.
template <>
struct Codec<AgentCapabilityRef> {
  static AgentCapabilityRef read(const Node& n);
  static void write(Writer& w, const AgentCapabilityRef& v) { detail::write_record(w, v); }
  static nlohmann::json value(const AgentCapabilityRef& v) { return detail::record_value(v); }
};

// Null counts as absent for the optional texts and the lists.
template <>
struct Codec<AgentProfile> {
  static AgentProfile read(const Node& n);
  static void write(Writer& w, const AgentProfile& v) { detail::write_record(w, v); }
  static nlohmann::json value(const AgentProfile& v) { return detail::record_value(v); }
};

// The two times are always written, as null when there is none.
template <>
struct Codec<AgentMemory> {
  static AgentMemory read(const Node& n) { return detail::read_record<AgentMemory>(n); }
  static void write(Writer& w, const AgentMemory& v);
  static nlohmann::json value(const AgentMemory& v);
};

}  // namespace vq::json
