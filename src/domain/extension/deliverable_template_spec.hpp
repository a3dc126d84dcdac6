#pragma once
// A deliverable template: a template file inside the extension for producing a
// deliverable in one format, with the variables that fill it. Written in snake_case.
#include <optional>
#include <string>
#include <vector>

#include "common/json/strict.hpp"

namespace vq::extension {

struct TemplateVariableSpec {
  std::string name;
  std::optional<std::string> description;
  bool required = false;
  std::optional<std::string> default_value;
  friend bool operator==(const TemplateVariableSpec&, const TemplateVariableSpec&) = default;
};

struct DeliverableTemplateSpec {
  std::string id;
  std::string name;
  std::string format;
  std::string template_file;
  std::optional<std::string> description;
  std::vector<TemplateVariableSpec> variables;
  friend bool operator==(const DeliverableTemplateSpec&, const DeliverableTemplateSpec&) = default;
};

}  // namespace vq::extension

namespace vq::json {

template <>
struct Record<extension::TemplateVariableSpec> {
  using T = extension::TemplateVariableSpec;
  static constexpr std::string_view name = "TemplateVariableSpec";
  static constexpr auto fields =
      std::tuple{req("name", &T::name), opt("description", &T::description), def("required", &T::required),
                 opt("default_value", &T::default_value).alias("defaultValue")};
};

template <>
struct Record<extension::DeliverableTemplateSpec> {
  using T = extension::DeliverableTemplateSpec;
  static constexpr std::string_view name = "DeliverableTemplateSpec";
  static constexpr auto fields = std::tuple{req("id", &T::id),
                                            req("name", &T::name),
                                            req("format", &T::format),
                                            req("template_file", &T::template_file).alias("templateFile").alias("path"),
                                            opt("description", &T::description),
                                            def("variables", &T::variables).omit_empty()};
};

}  // namespace vq::json
