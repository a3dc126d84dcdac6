#include "domain/extension/skill_spec.hpp"

#include "domain/extension/tool_spec.hpp"

namespace vq::extension {

SkillSpec skill_from_path(std::string_view path) {
  SkillSpec s;
  s.id = s.name = std::string(declaration_file_stem(path));
  s.path = std::string(path);
  return s;
}

}  // namespace vq::extension

namespace vq::json {
namespace {

bool is_compact(const extension::SkillSpec& s) {
  if (!s.path || s.description || s.parameters_schema || !s.prompt_template.empty() || !s.knowledge_bases.empty() ||
      !s.tags.empty())
    return false;
  const std::string_view stem = extension::declaration_file_stem(*s.path);
  return s.id == stem && s.name == stem;
}

}  // namespace

extension::SkillSpec Codec<extension::SkillSpec>::read(const Node& n) {
  if (n.is_string()) return extension::skill_from_path(n.str());
  if (!n.is_object()) throw invalid_type(n, "a string relative path or a skill specification object");
  return detail::read_record<extension::SkillSpec>(n);
}

void Codec<extension::SkillSpec>::write(Writer& w, const extension::SkillSpec& s) {
  if (is_compact(s)) {
    w.string(*s.path);
    return;
  }
  w.begin_object();
  w.key("id");
  w.string(s.id);
  w.key("name");
  w.string(s.name);
  if (s.description) {
    w.key("description");
    w.string(*s.description);
  }
  if (s.path) {
    w.key("path");
    w.string(*s.path);
  }
  if (!s.prompt_template.empty()) {
    w.key("prompt_template");
    w.string(s.prompt_template);
  }
  if (s.parameters_schema) {
    w.key("parametersSchema");
    w.value(*s.parameters_schema);
  }
  if (!s.knowledge_bases.empty()) {
    w.key("knowledgeBases");
    json::write(w, s.knowledge_bases);
  }
  if (!s.tags.empty()) {
    w.key("tags");
    json::write(w, s.tags);
  }
  w.end_object();
}

nlohmann::json Codec<extension::SkillSpec>::value(const extension::SkillSpec& s) { return parse_value(to_text(s)); }

}  // namespace vq::json
