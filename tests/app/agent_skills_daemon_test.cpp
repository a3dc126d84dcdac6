// Black box: skills an agent is bound to, through the real daemon. A local skill folder under the
// data directory's skills and a skill an installed extension declares can both be bound through
// the agent route; the loaded profile carries them, a turn in the agent's session names them in
// its system prompt and offers them to the profile update tool, the file tool reads their
// companion files, and the agent rebinds itself with that tool. A skill id nobody installed is
// refused and changes nothing; a bound skill whose folder goes away drops out of the loaded
// profile but stays in the agent's file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app::agent_skills {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "agent-skills-token";
constexpr const char* kHaiku = "@velquine.core:haiku";
constexpr const char* kLimerick = "@acme.poems:limerick";
constexpr const char* kReadTool = "_velquine_core_file_hash_read";
constexpr const char* kUpdateTool = "_velquine_core_agent_profile_update";

std::string skill_md(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n# " + name + "\n\nFollow the form.\n";
}

std::vector<std::string> ids_of(const json& refs) {
  std::vector<std::string> ids;
  for (const auto& r : refs) ids.push_back(r.value("id", ""));
  return ids;
}

std::string system_prompt(const json& body) {
  for (const auto& m : body.value("messages", json::array()))
    if (m.value("role", "") == "system" && m["content"].is_string()) return m["content"].get<std::string>();
  return {};
}

// The "enum" of the update tool's "skills" items as the request offered it.
json offered_skill_enum(const json& body) {
  for (const auto& t : body.value("tools", json::array()))
    if (t["function"].value("name", "") == kUpdateTool)
      return t["function"]["parameters"]["properties"]["skills"]["items"].value("enum", json());
  return json();
}

// The tool results of the last request, by call id.
std::map<std::string, std::string> tool_results(const json& body) {
  std::map<std::string, std::string> out;
  for (const auto& m : body.value("messages", json::array()))
    if (m.value("role", "") == "tool") out[m.value("tool_call_id", "")] = m.dump();
  return out;
}

// A local skill under the data directory's skills and an installed extension declaring one,
// each with a companion file; the daemon over a scripted model service.
struct SkillsDaemon {
  test::ScratchDir dir;
  test::FakeOpenAiServer service;
  fs::path data_dir = fs::canonical(dir.path()) / "data";
  fs::path haiku = data_dir / "skills" / "haiku";
  fs::path limerick = data_dir / "plugin" / "files" / "@acme.poems" / "skills" / "limerick";
  fs::path agent_json = data_dir / "agents" / "agt_poet" / "agent.json";
  std::unique_ptr<test::DaemonProcess> daemon;
  std::uint16_t port = 0;

  SkillsDaemon() {
    test::write_openai_driver_data_dir(data_dir, service.base_url());
    test::write_text(haiku / "SKILL.md", skill_md("haiku", "Writes haiku"));
    test::write_text(haiku / "references" / "forms.md", "five seven five");
    const json manifest{{"id", "@acme.poems"},
                        {"name", "Poems"},
                        {"version", "1.0.0"},
                        {"skills", {{{"id", "limerick"},
                                     {"name", "Limerick"},
                                     {"description", "Writes limericks"},
                                     {"path", "skills/limerick"}}}}};
    test::write_text(limerick.parent_path().parent_path() / "manifest.json", manifest.dump(2));
    test::write_text(limerick / "SKILL.md", skill_md("limerick", "Writes limericks"));
    test::write_text(limerick / "meter.md", "da-DUM da-da-DUM");
    daemon = std::make_unique<test::DaemonProcess>(test::DaemonProcess::Options{
        {"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
        {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
        dir.path()});
    port = test::wait_ready_port(*daemon);
  }

  test::HttpAnswer save(const json& agent) const {
    return test::post_json(port, kToken, "/api/agents/save", json{{"agent", agent}});
  }
  json get_agent() const {
    const auto answer = test::http_call(port, {"GET", "/api/agents/get?agentId=agt_poet",
                                               {{"authorization", std::string("Bearer ") + kToken}}, ""});
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return json::parse(answer.body, nullptr, false).value("agent", json::object());
  }
  json stored() const { return json::parse(test::read_text(agent_json), nullptr, false); }

  // One turn of the agent's session whose model first makes `calls`, then answers `answer`;
  // the model requests of the turn.
  std::vector<json> turn(const std::string& session, const std::vector<test::FakeToolCall>& calls,
                         const std::string& answer) {
    const std::size_t before = service.chat_bodies().size();
    if (!calls.empty()) service.push_answer(test::FakeChatAnswer::calling(calls));
    service.push_answer(test::FakeChatAnswer::streamed_text({answer}));
    const auto sent = test::post_json(port, kToken, "/api/rpc/session/chat/send",
                                      json{{"sessionId", session}, {"content", "write a poem"}});
    EXPECT_EQ(sent.status, 200u) << sent.body;
    EXPECT_TRUE(test::wait_for_assistant(port, kToken, session, answer).is_object()) << daemon->err();
    std::vector<json> bodies;
    const auto all = service.chat_bodies();
    for (std::size_t i = before; i < all.size(); ++i) bodies.push_back(json::parse(all[i]));
    return bodies;
  }
};

const json kPoet{{"id", "agt_poet"}, {"name", "诗人"}, {"likeness", "a quiet poet"}};

TEST(AgentSkillsDaemon, InstalledSkillsAreBoundNamedOfferedAndTheirFilesRead) {
  SkillsDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->err();

  // An id nobody installed: refused, and no agent comes into being.
  json unknown = kPoet;
  unknown["skills"] = {kHaiku, "@velquine.core:sonnet"};
  const auto refused = d.save(unknown);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_NE(refused.body.find("[INVALID_ARGUMENT] unknown skills ID: @velquine.core:sonnet"), std::string::npos)
      << refused.body;
  EXPECT_FALSE(fs::exists(d.agent_json.parent_path()));

  json poet = kPoet;
  poet["skills"] = {kHaiku, kLimerick};
  const auto saved = d.save(poet);
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const json saved_agent = json::parse(saved.body).at("agent");
  EXPECT_EQ(ids_of(saved_agent.at("skillRefs")), (std::vector<std::string>{kHaiku, kLimerick}));
  const json loaded = d.get_agent();
  EXPECT_EQ(ids_of(loaded.at("skillRefs")), (std::vector<std::string>{kHaiku, kLimerick})) << loaded.dump();
  EXPECT_EQ(loaded["skillRefs"][1].value("source", ""), "extension:@acme.poems");
  EXPECT_EQ(loaded["skillRefs"][1].value("description", ""), "Writes limericks");

  // The same refusal over the existing agent leaves its file as it was.
  const std::string file_before = test::read_text(d.agent_json);
  unknown["skills"] = {"@velquine.core:sonnet"};
  EXPECT_EQ(d.save(unknown).status, 400u);
  EXPECT_EQ(test::read_text(d.agent_json), file_before);

  const auto session_answer = test::post_json(d.port, kToken, "/api/agents/session", json{{"agentId", "agt_poet"}});
  const std::string session = json::parse(session_answer.body, nullptr, false).value("sessionId", "");
  ASSERT_FALSE(session.empty()) << session_answer.body;

  // The turn names both skills and offers them for binding; the file tool reads the companion
  // file of each, the extension's included.
  const json read_local{{"path", (d.haiku / "references" / "forms.md").string()}};
  const json read_extension{{"path", (d.limerick / "meter.md").string()}};
  const auto bodies = d.turn(session, {{"r_local", kReadTool, {read_local.dump()}},
                                       {"r_ext", kReadTool, {read_extension.dump()}}},
                             "read both");
  ASSERT_EQ(bodies.size(), 2u);
  const std::string prompt = system_prompt(bodies[0]);
  EXPECT_NE(prompt.find(std::string("`") + kHaiku + "`"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find(std::string("`") + kLimerick + "`"), std::string::npos) << prompt;
  const json offered = offered_skill_enum(bodies[0]);
  ASSERT_TRUE(offered.is_array()) << "the profile update tool was not offered";
  for (const char* id : {kHaiku, kLimerick})
    EXPECT_NE(std::find(offered.begin(), offered.end(), id), offered.end()) << id << " " << offered.dump();
  const auto results = tool_results(bodies[1]);
  ASSERT_EQ(results.count("r_local"), 1u) << bodies[1].dump();
  ASSERT_EQ(results.count("r_ext"), 1u) << bodies[1].dump();
  EXPECT_NE(results.at("r_local").find("five seven five"), std::string::npos) << results.at("r_local");
  EXPECT_NE(results.at("r_ext").find("da-DUM da-da-DUM"), std::string::npos) << results.at("r_ext");

  // The agent rebinds itself: an unknown id is refused and changes nothing, a listed one is kept.
  const json bad_update{{"agentId", "agt_poet"}, {"skills", {"@velquine.core:sonnet"}}};
  const json good_update{{"agentId", "agt_poet"}, {"skills", {kLimerick}}};
  const auto refused_update = d.turn(session, {{"u_bad", kUpdateTool, {bad_update.dump()}}}, "tried");
  ASSERT_EQ(refused_update.size(), 2u);
  EXPECT_NE(tool_results(refused_update[1])["u_bad"].find("unknown skills ID: @velquine.core:sonnet"),
            std::string::npos)
      << refused_update[1].dump();
  EXPECT_EQ(test::read_text(d.agent_json), file_before);
  const auto updated = d.turn(session, {{"u_good", kUpdateTool, {good_update.dump()}}}, "rebound");
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(d.stored().value("skills", json()), json({kLimerick}));
  EXPECT_EQ(ids_of(d.get_agent().at("skillRefs")), (std::vector<std::string>{kLimerick}));
}

TEST(AgentSkillsDaemon, ARemovedSkillLeavesTheLoadedProfileButStaysInTheFile) {
  SkillsDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->err();
  json poet = kPoet;
  poet["skills"] = {kHaiku, kLimerick};
  ASSERT_EQ(d.save(poet).status, 200u);
  ASSERT_EQ(ids_of(d.get_agent().at("skillRefs")), (std::vector<std::string>{kHaiku, kLimerick}));
  const auto session_answer = test::post_json(d.port, kToken, "/api/agents/session", json{{"agentId", "agt_poet"}});
  const std::string session = json::parse(session_answer.body, nullptr, false).value("sessionId", "");
  ASSERT_FALSE(session.empty()) << session_answer.body;
  const auto before = d.turn(session, {}, "before");
  ASSERT_EQ(before.size(), 1u);
  EXPECT_NE(system_prompt(before[0]).find(std::string("`") + kHaiku + "`"), std::string::npos);

  fs::remove_all(d.haiku);
  // The installed skills are listed afresh once the last listing is a second old.
  std::vector<std::string> refs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    refs = ids_of(d.get_agent().at("skillRefs"));
    if (refs.size() < 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(refs, (std::vector<std::string>{kLimerick}));
  EXPECT_EQ(d.stored().value("skills", json()), json({kHaiku, kLimerick}));

  // The next turn of the session no longer names it nor offers it for binding.
  const auto bodies = d.turn(session, {}, "after");
  ASSERT_EQ(bodies.size(), 1u);
  const std::string prompt = system_prompt(bodies[0]);
  EXPECT_EQ(prompt.find(kHaiku), std::string::npos) << prompt;
  EXPECT_NE(prompt.find(std::string("`") + kLimerick + "`"), std::string::npos) << prompt;
  EXPECT_EQ(offered_skill_enum(bodies[0]), json({kLimerick}));
}

// A skill lookup walks what a package declares, not only the skills its listings show: a skill
// whose path leads nowhere is named as having no content, and a SKILL.md without front matter
// (which keeps a skill out of the listings) is still its text.
TEST(AgentSkillsDaemon, GetSkillDetailReadsEveryDeclaredSkill) {
  test::ScratchDir dir;
  const fs::path data_dir = fs::canonical(dir.path()) / "data";
  const fs::path package = data_dir / "plugin" / "files" / "@acme.odd";
  const json manifest{{"id", "@acme.odd"},
                      {"name", "Odd skills"},
                      {"version", "1.0.0"},
                      {"skills", {{{"id", "lost"}, {"name", "Lost"}, {"description", "Gone"}, {"path", "skills/lost"}},
                                  {{"id", "broken"}, {"name", "Broken"}, {"description", "Plain"},
                                   {"path", "skills/broken"}}}}};
  test::write_text(package / "manifest.json", manifest.dump(2));
  test::write_text(package / "skills" / "broken" / "SKILL.md", "Just the steps, no front matter.\n");
  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const auto detail = [&](const std::string& id) {
    return test::post_json(port, kToken, "/velquine.v1.HostService/GetSkillDetail", json{{"id", id}});
  };
  const auto lost = detail("@acme.odd:lost");
  EXPECT_EQ(lost.status, 404u) << lost.body;
  EXPECT_EQ(json::parse(lost.body, nullptr, false).value("message", ""),
            "[NOT_FOUND] skill '@acme.odd:lost' has no readable content");
  const auto broken = detail("@acme.odd:broken");
  ASSERT_EQ(broken.status, 200u) << broken.body;
  const json found = json::parse(broken.body, nullptr, false);
  EXPECT_EQ(found.value("content", ""), "Just the steps, no front matter.\n");
  EXPECT_EQ(found["summary"].value("rootPath", ""), (package / "skills" / "broken").string());
  EXPECT_EQ(detail("@acme.odd:absent").status, 404u);
}

// skill.read lists a skill's companion files by the names its links give them: a linked folder's
// files under the link's name, a linked file under its own.
TEST(AgentSkillsDaemon, SkillReadListsCompanionFilesByTheirLinkedNames) {
  SkillsDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->err();
  test::write_text(d.limerick / "references" / "rhyme.md", "a a b b a");
  fs::create_directory_symlink("references", d.limerick / "scripts");
  fs::create_symlink("meter.md", d.limerick / "meter-link.md");
  const auto created = test::post_json(d.port, kToken, "/api/rpc/session/chat/create", json::object());
  const std::string session = json::parse(created.body, nullptr, false).value("sessionId", "");
  ASSERT_FALSE(session.empty()) << created.body;
  const json read{{"id", kLimerick}};
  const auto bodies = d.turn(session, {{"s1", "_velquine_core_skill_read", {read.dump()}}}, "listed");
  ASSERT_EQ(bodies.size(), 2u);
  const std::string result = tool_results(bodies[1])["s1"];
  for (const char* listed : {"meter-link.md", "references/rhyme.md", "scripts/rhyme.md"})
    EXPECT_NE(result.find(listed), std::string::npos) << listed << " in " << result;
}

}  // namespace
}  // namespace vq::app::agent_skills
