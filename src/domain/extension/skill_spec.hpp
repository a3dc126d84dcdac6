#pragma once
// A skill that an extension (or a connector's agent side) declares: a named prompt with
// an optional parameter schema, tags and the knowledge bases it draws on. An element of a
// skill list is a bare relative path or an object read by the strict record rules.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/strict.hpp"

namespace vq::extension {

struct KnowledgeBaseSpec {
  std::string name;
  std::optional<std::string> path;
  std::optional<std::string> description;
  std::optional<std::string> format;
  friend bool operator==(const KnowledgeBaseSpec&, const KnowledgeBaseSpec&) = default;
};

struct SkillSpec {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> path;
  std::string prompt_template;
  std::optional<nlohmann::json> parameters_schema;
  std::vector<KnowledgeBaseSpec> knowledge_bases;
  std::vector<std::string> tags;
  friend bool operator==(const SkillSpec&, const SkillSpec&) = default;
};

// The skill that a bare relative path declares.
SkillSpec skill_from_path(std::string_view path);

}  // namespace vq::extension

namespace vq::json {

template <>
struct Record<extension::KnowledgeBaseSpec> {
  using T = extension::KnowledgeBaseSpec;
  static constexpr std::string_view name = "KnowledgeBaseSpec";
  static constexpr auto fields = std::tuple{req("name", &T::name), opt("path", &T::path).alias("sourcePath"),
                                            opt("description", &T::description), opt("format", &T::format)};
};

// The object form. Errors name the snake_case keys; the writer uses the mixed keys
// prompt_template, parametersSchema and knowledgeBases.
template <>
struct Record<extension::SkillSpec> {
  using T = extension::SkillSpec;
  static constexpr std::string_view name = "SkillSpecHelper";
  static constexpr auto fields = std::tuple{
      req("id", &T::id),
      req("name", &T::name),
      opt("description", &T::description),
      opt("path", &T::path),
      def("prompt_template", &T::prompt_template).alias("promptTemplate"),
      opt("parameters_schema", &T::parameters_schema).alias("parametersSchema"),
      def("knowledge_bases", &T::knowledge_bases).alias("knowledgeBases"),
      def("tags", &T::tags)};
};

template <>
struct Codec<extension::SkillSpec> {
  static extension::SkillSpec read(const Node& n);
  static void write(Writer& w, const extension::SkillSpec& v);
  static nlohmann::json value(const extension::SkillSpec& v);
};

}  // namespace vq::json
