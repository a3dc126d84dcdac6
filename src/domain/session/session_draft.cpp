#include "domain/session/session_draft.hpp"

namespace vq {

namespace {

constexpr std::array<std::string_view, 3> kKinds{"reasoning", "text", "tool"};

std::string_view kind_name(DraftPart::Kind k) { return kKinds[static_cast<std::size_t>(k)]; }

}  // namespace

DraftPart json::Codec<DraftPart>::read(const Node& n) {
  return read_adjacently_tagged<DraftPart>(n, "adjacently tagged enum DraftPart", "kind", "data", kKinds,
                                           [](std::size_t idx, const Node& data) {
                                             DraftPart p;
                                             p.kind = static_cast<DraftPart::Kind>(idx);
                                             if (p.kind == DraftPart::Kind::Tool) p.tool = json::read<DraftToolPart>(data);
                                             else p.text = json::read<std::string>(data);
                                             return p;
                                           });
}

void json::Codec<DraftPart>::write(Writer& w, const DraftPart& p) {
  w.begin_object();
  w.key("kind");
  w.string(kind_name(p.kind));
  w.key("data");
  if (p.kind == DraftPart::Kind::Tool) json::write(w, p.tool);
  else w.string(p.text);
  w.end_object();
}

nlohmann::json json::Codec<DraftPart>::value(const DraftPart& p) {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = std::string(kind_name(p.kind));
  out["data"] = p.kind == DraftPart::Kind::Tool ? json::to_value(p.tool) : nlohmann::json(p.text);
  return out;
}

// A long reply's draft is megabytes of text, written again every throttled change.
std::string serialize_session_draft(const SessionDraft& draft) { return json::to_text_exact(draft); }

SessionDraft read_session_draft(std::string_view text) { return json::from_text<SessionDraft>(text); }

std::vector<DraftPart> read_draft_parts(const json::Node& parts) { return json::read<std::vector<DraftPart>>(parts); }

}  // namespace vq
