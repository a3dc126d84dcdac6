// The deterministic schemes: message inspection, shake, soft compaction, semantic selection
// and the snap checkpoint text with its inheritance.
#include <gtest/gtest.h>

#include "biz/compaction/message_inspection.hpp"
#include "biz/compaction/semantic_compact.hpp"
#include "biz/compaction/shake.hpp"
#include "biz/compaction/snap_checkpoint.hpp"
#include "biz/compaction/soft_compact.hpp"
#include "support/compaction_history.hpp"

namespace vq::compaction {
namespace {

using test::assistant_msg;
using test::call;
using test::lines_of;
using test::tool_msg;
using test::user_msg;

TEST(CompactionInspection, ToolNamesTargetsLinesAndTaskIds) {
  auto f = test::flat({assistant_msg("", {call("c1", "shell.run", {})}), assistant_msg("", {call("c1", "file.read", {})}),
                       tool_msg("c1", "x", "   "), assistant_msg("a")});
  EXPECT_EQ(tool_result_name(f, 2), "@velquine.core:file.hash_read");  // the nearer call decides
  EXPECT_EQ(tool_result_name(f, 3), std::nullopt);
  EXPECT_EQ(file_operation_kind("file.read"), 'R');
  EXPECT_EQ(file_operation_kind("@velquine.core:file.write"), 'W');
  EXPECT_EQ(file_operation_kind("file.hash_patch"), 'P');
  EXPECT_EQ(file_operation_kind("x.file.readme"), 0);
  EXPECT_EQ(file_operation_target(R"({"path":"","filePath":" a/b.txt "})"), "a/b.txt");
  EXPECT_EQ(file_operation_target("[1]"), std::nullopt);
  EXPECT_EQ(first_nonblank_line("\n\n  word\r\nnext"), "word");

  struct Case {
    std::string text;
    std::optional<std::string> id;
  } cases[] = {{R"({"taskId": "task-123"})", "task-123"},
               {"started taskId=abc_9 ok", "abc_9"},
               {R"({"taskId":"abc"})", std::nullopt},
               {R"({"taskId":"--"} execId: run-77)", "run-77"},
               {"nothing here", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(extract_task_id(c.text), c.id) << c.text;
}

ShakeOptions small_options() {
  ShakeOptions o;
  o.protected_tool_output_tokens = 0;
  return o;
}

TEST(CompactionShake, ShakesOldToolOutputsOnceAndOnlyAboveTheItemMinimum) {
  const std::string at_minimum(64 * 3 + 2, 'a');  // 64 tokens
  const std::string above = lines_of(40);
  auto f = test::flat({user_msg("go"), assistant_msg("", {call("c1", "shell.run", {}), call("c2", "shell.run", {})}),
                       tool_msg("c1", at_minimum), tool_msg("c2", above), user_msg("next")});
  auto result = shake_messages(f, small_options(), 5);
  EXPECT_EQ(f[2].message.content, at_minimum);
  EXPECT_NE(f[3].message.content, above);
  EXPECT_NE(f[3].message.content.find("\n[shaken ~"), std::string::npos);
  EXPECT_LT(estimate_text_tokens(f[3].message.content), estimate_text_tokens(above));
  EXPECT_EQ(result.changed, 1u);
  const auto once = f[3].message.content;
  EXPECT_EQ(shake_messages(f, small_options(), 5).changed, 0u);
  EXPECT_EQ(f[3].message.content, once);
}

TEST(CompactionShake, ProtectedTailRecentOutputsAndKeptToolsStayWhole) {
  const std::string big = lines_of(40);
  std::vector<ModelMessage> messages = {user_msg("go")};
  for (int i = 0; i < 8; ++i) {
    const std::string id = "s" + std::to_string(i);
    messages.push_back(assistant_msg("", {call(id, "@velquine.core:tool.search", {})}));
    messages.push_back(tool_msg(id, big));
  }
  auto f = test::flat(messages);
  shake_messages(f, small_options(), f.size());
  // The six most recent search results stay; the two oldest are shaken like any output.
  int whole = 0;
  for (const auto& m : f) whole += m.message.role == "tool" && m.message.content == big ? 1 : 0;
  EXPECT_EQ(whole, 6);
  EXPECT_NE(f[2].message.content, big);

  auto g = test::flat({user_msg("go"), assistant_msg("", {call("c1", "shell.run", {})}), tool_msg("c1", big)});
  ShakeOptions o;  // 40000 protected output tokens: the latest output is always kept
  shake_messages(g, o, g.size());
  EXPECT_EQ(g[2].message.content, big);
  auto h = test::flat({user_msg("go"), assistant_msg("", {call("c1", "shell.run", {})}), tool_msg("c1", big)});
  shake_messages(h, small_options(), 2);  // the result is in the protected tail
  EXPECT_EQ(h[2].message.content, big);
}

// Histories of older clients name tools in legacy spellings: a goal read stays whole under the
// shake, and file calls count as file operations.
TEST(CompactionShake, LegacyToolNamesAreReadInTheirCanonicalForm) {
  const std::string big = lines_of(40);
  for (const char* name : {"plan.get", "read_task", "@velquine.core:plan.get", "@velquine/core/plan.read"}) {
    auto f = test::flat({user_msg("go"), assistant_msg("", {call("c1", name, {})}), tool_msg("c1", big),
                         tool_msg("c2", big, std::string(name)), user_msg("next")});
    EXPECT_EQ(tool_result_name(f, 2), "@velquine.core:goal.read") << name;
    shake_messages(f, small_options(), f.size());
    EXPECT_EQ(f[2].message.content, big) << name;
    EXPECT_EQ(f[3].message.content, big) << name;
  }
  const std::pair<const char*, char> kinds[] = {{"@velquine.core:file_read", 'R'},
                                                {"@velquine/core/file_read", 'R'},
                                                {"@velquine.core:file_write", 'W'},
                                                {"@velquine/core/file_write", 'W'}};
  for (const auto& [name, kind] : kinds) EXPECT_EQ(file_operation_kind(name), kind) << name;
}

TEST(CompactionShake, ImagesThoughtsAndReplayState) {
  ModelMessage m = user_msg("see incoming/01-shot.png here");
  m.images = {ModelImage{"image/png", "AAAA"}, ModelImage{"image/png", ""}};
  ModelMessage a = assistant_msg("<thought>" + std::string(800, 't') + "</thought>ok<thought>" + std::string(801, 'u') +
                                 "</thought>");
  a.replayState = ModelReplayState{"p", "m", "w", {}};
  auto f = test::flat({m, a, user_msg("later")});
  const auto result = shake_messages(f, small_options(), 2);
  ASSERT_EQ(result.image_notes.size(), 1u);
  EXPECT_EQ(result.image_notes[0].note, "[image removed to save context] incoming/01-shot.png");
  EXPECT_TRUE(f[0].message.images[0].dataBase64.empty());
  EXPECT_EQ(f[0].message.images[0].mediaType, "image/png");
  EXPECT_EQ(f[1].message.content, "<thought>" + std::string(800, 't') + "</thought>ok[thought omitted]");
  EXPECT_FALSE(f[1].message.replayState);
  EXPECT_EQ(shake_messages(f, small_options(), 2).image_notes.size(), 0u);

  // Unicode white space ends the attachment path as a space does.
  for (const char* space : {"\u3000", "\u00a0"}) {
    ModelMessage w = user_msg(std::string("see incoming/02-shot.png") + space + "here");
    w.images = {ModelImage{"image/png", "AAAA"}};
    auto g = test::flat({w, user_msg("later")});
    const auto notes = shake_messages(g, small_options(), 1).image_notes;
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].note, "[image removed to save context] incoming/02-shot.png");
  }
}

// A shake that records what it changes shakes exactly as one that does not, and undoing it gives
// back every message as it was.
TEST(CompactionShake, AnUndoneShakeLeavesEveryMessageAsItWas) {
  ModelMessage image = user_msg("see incoming/01-shot.png here");
  image.images = {ModelImage{"image/png", "AAAA"}};
  ModelMessage thought = assistant_msg("<thought>" + std::string(900, 't') + "</thought>ok", {call("c1", "shell.run", {})});
  thought.replayState = ModelReplayState{"p", "m", "w", {}};
  const auto original = test::flat({image, thought, tool_msg("c1", lines_of(40)), assistant_msg("fine"),
                                    user_msg("later")});
  auto plain = original;
  const auto expected = shake_messages(plain, small_options(), 4);
  ASSERT_EQ(expected.changed, 3u);

  auto shaken = original;
  ShakeUndo undo;
  const auto result = shake_messages(shaken, small_options(), 4, &undo);
  EXPECT_EQ(result.changed, expected.changed);
  ASSERT_EQ(result.image_notes.size(), 1u);
  EXPECT_EQ(result.image_notes[0].note, expected.image_notes[0].note);
  for (std::size_t i = 0; i < shaken.size(); ++i) EXPECT_EQ(shaken[i].message, plain[i].message) << i;
  ASSERT_EQ(undo.size(), 3u);
  EXPECT_EQ(undo[0].first, 0u);
  EXPECT_EQ(undo[2].first, 2u);
  undo_shake(shaken, undo);
  EXPECT_TRUE(undo.empty());
  for (std::size_t i = 0; i < shaken.size(); ++i) EXPECT_EQ(shaken[i].message, original[i].message) << i;
}

TEST(CompactionShake, DigestsKeepHeadTailErrorsAndCodeSignatures) {
  std::string log;
  for (int i = 1; i <= 100; ++i) log += (i == 30 || i == 50 || i == 70 ? "ERROR at step " : "ok ") + std::to_string(i) + "\n";
  const std::string digest = salience_digest(log, 8, 12);
  EXPECT_EQ(digest.rfind("ok 1\n", 0), 0u);
  EXPECT_NE(digest.find("ok 29\nERROR at step 30\nok 31"), std::string::npos);
  EXPECT_NE(digest.find("ok 8\n…\nok 29"), std::string::npos);
  EXPECT_NE(digest.find("ok 100"), std::string::npos);
  EXPECT_EQ(digest.find("ok 40\n"), std::string::npos);

  const std::string code = "use x;\nfn main() {\n  body();\n}\nstruct S;\n";
  // Pieces split at every character that is no letter, digit or "_", ASCII or not.
  EXPECT_TRUE(is_code_signature_line("type：Config"));
  EXPECT_TRUE(is_code_signature_line("→fn main"));
  EXPECT_FALSE(is_code_signature_line("函数fn main"));
  EXPECT_EQ(skeleton_digest(code, std::nullopt), "[..., omitted L1..L1]\nfn main() { [L2]\n[..., omitted L3..L4]\nstruct S; [L5]");
  EXPECT_EQ(skeleton_digest("a\nclass A", std::string("task-1")),
            "[..., omitted L1..L1 — recover: @velquine.core:task.read({\"taskId\":\"task-1\",\"offset\":0,\"limit\":1})]\n"
            "class A [L2]");
  EXPECT_EQ(head_tail_digest("1\n2\n3\n4", 1, 1), "1\n…\n4");
}

TEST(CompactionShake, OneLineJsonOutputsAreDigestedByTheirMainField) {
  const nlohmann::json out = {{"data", {{"stdout", lines_of(40)}}}, {"taskId", "task-42"}};
  auto f = test::flat({user_msg("go"), assistant_msg("", {call("c1", "shell.run", {})}), tool_msg("c1", out.dump())});
  shake_messages(f, small_options(), 3);
  const auto& content = f[2].message.content;
  EXPECT_EQ(content.rfind("taskId: task-42\ndata.stdout:\nline 1 ", 0), 0u) << content;
  EXPECT_NE(content.find("tokens — recover: @velquine.core:task.read({\"taskId\":\"task-42\"})]"), std::string::npos);
}

TEST(CompactionSoft, SupersededReadsPatchesAndEpisodes) {
  auto read = [](std::string id, nlohmann::json args) {
    return assistant_msg("", {call(std::move(id), "file.read", std::move(args))});
  };
  auto f = test::flat({user_msg("a"), read("r1", {{"path", "a.txt"}}), tool_msg("r1", "old text"), user_msg("b"),
                       assistant_msg("", {call("p1", "file.patch", {{"path", "a.txt"}})}), tool_msg("p1", "patched"),
                       user_msg("c"), read("r2", {{"path", "a.txt"}, {"startLine", 3}}), tool_msg("r2", "part"),
                       user_msg("d"),
                       assistant_msg("", {call("r3", "file.read", {{"path", "b.txt"}}),
                                          call("w1", "file.write", {{"path", "b.txt"}})}),
                       tool_msg("r3", "b text"), tool_msg("w1", "ok"),
                       user_msg("e"), read("r4", {{"path", "a.txt"}, {"startLine", ""}}), tool_msg("r4", "all")});
  const auto changes = soft_compact_messages(f, SoftCompactParams{true, false, false}, f.size());
  // r1: patched later, then read whole (startLine blank): the marker wins over the note.
  EXPECT_EQ(f[2].message.content, "[superseded by newer file operation in r4]");
  // r2 (partial) is patched by nobody after it and superseded by r4's full read.
  EXPECT_EQ(f[8].message.content, "[superseded by newer file operation in r4]");
  // r3 and w1 share an episode: nothing.
  EXPECT_EQ(f[11].message.content, "b text");
  EXPECT_EQ(changes, 2u);

  auto g = test::flat({user_msg("a"), read("r1", {{"path", "a.txt"}}), tool_msg("r1", "old"), user_msg("b"),
                       assistant_msg("", {call("p1", "file.patch", {{"path", "a.txt"}})}), tool_msg("p1", "done")});
  soft_compact_messages(g, SoftCompactParams{true, false, false}, g.size());
  EXPECT_EQ(g[2].message.content, "old\n[note: file later patched in p1]");
  auto h = test::flat({user_msg("a"), read("r1", {{"path", "a.txt"}}), tool_msg("r1", "old"), user_msg("b"),
                       assistant_msg("", {call("w", "file.write", {{"path", "a.txt"}})}), tool_msg("w", "done")});
  soft_compact_messages(h, SoftCompactParams{true, false, false}, 2);  // the read's result is protected
  EXPECT_EQ(h[2].message.content, "old");
}

TEST(CompactionSoft, DeadEndsFoldOnlyWhenARetrySucceeded) {
  auto grep = [](std::string id, std::string pattern) {
    return assistant_msg("", {call(std::move(id), "file.grep", {{"pattern", std::move(pattern)}})});
  };
  auto f = test::flat({user_msg("a"), grep("g1", "foo"), tool_msg("g1", "warning\nError: bad regex (task_id=task-9)"),
                       grep("g2", "foo"), tool_msg("g2", "src/a.txt:1: foo"), grep("g3", "bar"),
                       tool_msg("g3", "No results"), grep("g4", "bar"), tool_msg("g4", "no matches")});
  soft_compact_messages(f, SoftCompactParams{false, true, false}, 6);
  EXPECT_EQ(f[2].message.content,
            "[folded dead-end] Error: bad regex (task_id=task-9)\n[recover: @velquine.core:task.read({\"taskId\":\"task-9\"})]");
  EXPECT_EQ(f[6].message.content, "No results");
  EXPECT_TRUE(is_dead_end_output(" null "));
  EXPECT_FALSE(is_dead_end_output(std::string(170, 'x') + " error"));
}

TEST(CompactionSoft, OldThoughtsAndReplayStateGoAndAllSwitchesOffChangesNothing) {
  ModelMessage a = assistant_msg("<thought>short</thought>answer");
  a.replayState = ModelReplayState{"p", "m", "w", {}};
  auto f = test::flat({user_msg("q"), a, assistant_msg("plain")});
  EXPECT_EQ(soft_compact_messages(f, SoftCompactParams{false, false, false}, 3), 0u);
  EXPECT_EQ(soft_compact_messages(f, SoftCompactParams{}, 3), 1u);
  EXPECT_EQ(f[1].message.content, "[thought omitted]answer");
  EXPECT_FALSE(f[1].message.replayState);
}

TEST(CompactionSemantic, TermsOfPathsAndSymbols) {
  EXPECT_EQ(path_terms("see src/main.txt, and README"), (std::set<std::string>{"src/main.txt"}));
  EXPECT_EQ(path_terms("notes.md report.finalversion"), (std::set<std::string>{"notes.md"}));
  EXPECT_EQ(path_terms("见\u3000src/main.rs\u00a0ok"), (std::set<std::string>{"src/main.rs"}));
  EXPECT_EQ(symbol_terms("build_index parseConfig a_b Config"), (std::set<std::string>{"build_index", "parseConfig"}));
  EXPECT_EQ(symbol_terms("parseÜber Über straße"), (std::set<std::string>{"parseÜber"}));
  // Upper case by the Unicode property: letters without a lower-case form count, title case does not.
  EXPECT_EQ(symbol_terms("setℂnum mat𝐀x dǅzzz"), (std::set<std::string>{"setℂnum", "mat𝐀x"}));
  EXPECT_DOUBLE_EQ(jaccard_similarity({}, {}), 0.0);
  EXPECT_DOUBLE_EQ(jaccard_similarity({"a", "b"}, {"b", "c"}), 1.0 / 3.0);
}

TEST(CompactionSemantic, PipelineSettingsEvictEveryEpisodeWithAReceipt) {
  std::vector<ModelMessage> messages;
  for (int i = 0; i < 3; ++i)
    for (auto& group : test::coding_turn(i, 5))
      for (auto& m : group) messages.push_back(m);
  messages.push_back(user_msg("final question"));
  const auto f = test::flat(messages);
  const auto plan = select_semantic_evictions(f, f.size() - 1, pipeline_semantic_params(), 0);
  EXPECT_EQ(plan.pinned_count, 0u);
  EXPECT_EQ(plan.evicted_entries.size(), f.size() - 1);
  EXPECT_EQ(plan.receipts.size(), 6u);  // each request and each tool round
  EXPECT_EQ(plan.receipts[1].file_targets, std::vector<std::string>{"src/module_0.txt"});
  EXPECT_EQ(plan.receipts[1].summary, "Fixed issue 0.");
  EXPECT_EQ(plan.receipts[0].summary, "no output");
}

TEST(CompactionSemantic, DefaultSettingsPinRelevantEpisodesWithinTheBudget) {
  auto f = test::flat({user_msg("please fix the panic in parser_core"),
                       assistant_msg("", {call("c1", "shell.run", {{"command", "make"}})}),
                       tool_msg("c1", "thread main panic in parser_core"), user_msg("unrelated chatter"),
                       assistant_msg("sure"), user_msg("still about parser_core panic")});
  // The same entry for messages 3 and 4 and the tail: the entry straddles the limit.
  f[4].entry_index = 5;
  const auto plan = select_semantic_evictions(f, 5, SemanticCompactParams{}, 10000);
  EXPECT_GE(plan.pinned_count, 1u);
  EXPECT_EQ(std::count(plan.evicted_entries.begin(), plan.evicted_entries.end(), 5u), 0);
}

TEST(CompactionSnap, CheckpointTextGoalsReceiptsLedgerAndTasks) {
  std::vector<ModelMessage> evicted = {
      user_msg("Build the parser\n```\ncode in fence\n```\nKeep tests green"),
      assistant_msg("", {call("c1", "file.read", {{"path", "a.txt"}}), call("c2", "file.write", {{"path", "b.txt"}})}),
      assistant_msg("", {call("c3", "file.patch", {{"path", "a.txt"}})})};
  EpisodeReceipt receipt{"turn-1", {"a.txt"}, "did it", std::string("task-77")};
  tasks::TaskRecord running;
  running.task_id = "task-1";
  running.tool_id = "@velquine.core:shell.run";
  running.status = tasks::TaskStatus::running;
  running.origin = tasks::TaskOrigin{"session", "s1", nullptr};
  tasks::TaskRecord other = running;
  other.origin = tasks::TaskOrigin{"session", "s2", nullptr};
  const std::string section = build_task_status_section("s1", {running, other});
  EXPECT_EQ(section,
            "\nIn-flight tasks:\n- taskId: task-1 (@velquine.core:shell.run, running)\n"
            "Read task details with @velquine.core:task.read and taskId.\n");
  EXPECT_EQ(build_task_status_section("s3", {running}), "");

  const std::string text = build_snap_checkpoint(evicted, {receipt}, SnapCompactParams{}, section);
  EXPECT_EQ(text,
            "Snapshot of the older transcript that was replaced. Continue from here.\n"
            "\nUser goals:\n- oldest: Build the parser\n- latest: Keep tests green\n"
            "\nEpisode receipts:\n- - turn turn-1 | files: a.txt | outcome: did it | taskId: task-77\n"
            "\nFile ledger:\n- W b.txt\n- Patch a.txt\n" +
                section);

  // Compacting again inherits goals, receipts and ledger, never the task lines.
  const auto checkpoint = make_checkpoint_messages("s1", "snap-compact", kSnapshotTag, text);
  const std::string again = build_snap_checkpoint({checkpoint.messages[0], checkpoint.messages[1], user_msg("next goal")},
                                                  {receipt}, SnapCompactParams{}, "");
  EXPECT_NE(again.find("- oldest: Build the parser\n- goal: Keep tests green\n- latest: next goal\n"), std::string::npos);
  EXPECT_EQ(again.find("taskId: task-1"), std::string::npos);
  EXPECT_EQ(again.find("turn-1 |"), again.rfind("turn-1 |"));  // one receipt line
  EXPECT_NE(again.find("- Patch a.txt"), std::string::npos);
}

TEST(CompactionSnap, InheritedContextLinesKeepTheirDashAndHeadings) {
  // A handoff block: its own lines and the working set become context lines, dashes kept.
  const ModelMessage handoff = user_msg(
      "<context_checkpoint>\n1. Goal & Scope\nShip it\n\nWorking set to keep active:\n- Recent files: a.txt\n"
      "</context_checkpoint>");
  const std::string first = build_snap_checkpoint({handoff}, {}, SnapCompactParams{}, "");
  EXPECT_EQ(first,
            "Snapshot of the older transcript that was replaced. Continue from here.\n"
            "\nInherited checkpoint context:\n- 1. Goal & Scope\n- Ship it\n- Working set to keep active:\n"
            "- - Recent files: a.txt\n");
  // Compacting that checkpoint again: its context heading is a context line too, and every
  // line keeps the dash it had.
  const auto checkpoint = make_checkpoint_messages("s1", "snap-compact", kSnapshotTag, first);
  const std::string again = build_snap_checkpoint({checkpoint.messages[0]}, {}, SnapCompactParams{}, "");
  EXPECT_EQ(again,
            "Snapshot of the older transcript that was replaced. Continue from here.\n"
            "\nInherited checkpoint context:\n- Inherited checkpoint context:\n- - 1. Goal & Scope\n- - Ship it\n"
            "- - Working set to keep active:\n- - - Recent files: a.txt\n");
}

TEST(CompactionSnap, CheckpointMessagesCarryTheBlockAndTheAcknowledgement) {
  const auto c = make_checkpoint_messages("s1", "snap-compact", kSnapshotTag, "body");
  EXPECT_EQ(c.stored.id.size(), 25u);
  EXPECT_EQ(c.stored.id.rfind("msg-ckpt-", 0), 0u);
  EXPECT_EQ(c.stored.metadata_json, R"({"checkpoint":true,"strategy":"snap-compact"})");
  EXPECT_EQ(c.stored.content, "<context_snapshot>\nbody\n</context_snapshot>");
  ASSERT_EQ(c.messages.size(), 2u);
  EXPECT_EQ(c.messages[1].content, "Understood. Continuing from checkpoint.");
  EXPECT_EQ(c.stored.model_replay_messages.size(), 2u);
  EXPECT_FALSE(c.stored.turn_id);
  EXPECT_EQ(build_snap_checkpoint({user_msg("only one")}, {}, SnapCompactParams{}, ""),
            "Snapshot of the older transcript that was replaced. Continue from here.\n\nUser goals:\n- oldest: only one\n");
}

}  // namespace
}  // namespace vq::compaction
