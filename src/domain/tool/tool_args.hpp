#pragma once
// Argument records of tools, read from the JSON value a model passed as a tool call's
// arguments.
//
// The two meta tools that stand in for long-tail tools (search and invoke) skip unknown
// members. The recruit, ask and event-emit tools are strict: an unknown member is an
// error.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/strict.hpp"

namespace vq {

struct SearchArgs {
  std::optional<std::string> query;
  std::optional<std::string> packageId;
  bool includeCore = false;
  bool includeUnavailable = false;
  std::optional<std::int64_t> limit;
  friend bool operator==(const SearchArgs&, const SearchArgs&) = default;
};

struct InvokeArgs {
  std::string toolName;
  std::optional<nlohmann::json> arguments;
  friend bool operator==(const InvokeArgs&, const InvokeArgs&) = default;
};

struct RecruitDto {
  std::optional<std::vector<std::string>> roleModels;
  std::optional<std::string> name;
  std::optional<std::string> signature;
  std::optional<std::string> desiredWork;
  std::optional<std::string> systemPrompt;
  friend bool operator==(const RecruitDto&, const RecruitDto&) = default;
};

struct AskOption {
  std::string label;
  std::optional<std::string> description;
  friend bool operator==(const AskOption&, const AskOption&) = default;
};

struct AskQuestion {
  std::optional<std::string> id;
  std::optional<std::string> header;
  std::string question;
  std::vector<AskOption> options;
  std::optional<nlohmann::json> recommended;
  std::optional<bool> multi;
  friend bool operator==(const AskQuestion&, const AskQuestion&) = default;
};

struct AskDto {
  std::optional<std::string> question;
  std::optional<std::vector<AskOption>> options;
  std::optional<bool> allowCustom;
  std::optional<std::vector<AskQuestion>> questions;
  friend bool operator==(const AskDto&, const AskDto&) = default;
};

struct EventEmitDto {
  std::string topic;
  std::optional<nlohmann::json> payload;
  std::optional<std::string> level;
  friend bool operator==(const EventEmitDto&, const EventEmitDto&) = default;
};

// Each throws json::Error with the reading error's text.
SearchArgs read_search_args(const nlohmann::json& args);
InvokeArgs read_invoke_args(const nlohmann::json& args);
RecruitDto read_recruit_args(const nlohmann::json& args);
AskDto read_ask_args(const nlohmann::json& args);
EventEmitDto read_event_emit_args(const nlohmann::json& args);

// [{"label": ..., "description": text or null}, ...]
nlohmann::json write_ask_options(const std::vector<AskOption>& options);

template <>
struct json::Record<SearchArgs> {
  using T = SearchArgs;
  static constexpr std::string_view name = "SearchArgs";
  static constexpr auto fields = std::tuple{json::opt("query", &T::query), json::opt("packageId", &T::packageId),
                                            json::def("includeCore", &T::includeCore),
                                            json::def("includeUnavailable", &T::includeUnavailable),
                                            json::opt("limit", &T::limit)};
};

template <>
struct json::Record<InvokeArgs> {
  static constexpr std::string_view name = "InvokeArgs";
  static constexpr auto fields = std::tuple{json::req("toolName", &InvokeArgs::toolName),
                                            json::opt("arguments", &InvokeArgs::arguments)};
};

template <>
struct json::Record<RecruitDto> {
  using T = RecruitDto;
  static constexpr std::string_view name = "RecruitDto";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{json::opt("roleModels", &T::roleModels), json::opt("name", &T::name),
                                            json::opt("signature", &T::signature),
                                            json::opt("desiredWork", &T::desiredWork),
                                            json::opt("systemPrompt", &T::systemPrompt)};
};

template <>
struct json::Record<AskOption> {
  static constexpr std::string_view name = "AskOption";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{json::req("label", &AskOption::label),
                                            json::opt("description", &AskOption::description)};
};

template <>
struct json::Record<AskQuestion> {
  using T = AskQuestion;
  static constexpr std::string_view name = "AskQuestion";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{json::opt("id", &T::id),
                                            json::opt("header", &T::header),
                                            json::req("question", &T::question),
                                            json::req("options", &T::options),
                                            json::opt("recommended", &T::recommended),
                                            json::opt("multi", &T::multi)};
};

template <>
struct json::Record<AskDto> {
  using T = AskDto;
  static constexpr std::string_view name = "AskDto";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{json::opt("question", &T::question), json::opt("options", &T::options),
                                            json::opt("allowCustom", &T::allowCustom),
                                            json::opt("questions", &T::questions)};
};

template <>
struct json::Record<EventEmitDto> {
  using T = EventEmitDto;
  static constexpr std::string_view name = "EventEmitDto";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{json::req("topic", &T::topic), json::opt("payload", &T::payload),
                                            json::opt("level", &T::level)};
};

}  // namespace vq
