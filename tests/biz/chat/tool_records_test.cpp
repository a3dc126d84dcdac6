// What a turn keeps of its tool calls: the task of every synchronous call with the compact view
// the model sees, the resources the calls touched, the inner calls of a multi-tool wrapper, and
// the model identity and window the usage metadata records.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <variant>

#include "biz/chat/multi_tool_call.hpp"
#include "biz/chat/resource_metadata.hpp"
#include "biz/chat/tool_task_record.hpp"
#include "biz/chat/turn_input.hpp"
#include "biz/chat/turn_model_identity.hpp"
#include "biz/tasks/task_tools.hpp"
#include "common/runtime/runtime.hpp"
#include "infra/task_records/task_files.hpp"
#include "infra/task_records/task_store.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_images.hpp"
#include "support/text_files.hpp"

namespace vq::chat {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const ToolTaskCallContext kCall{"ses-1", "turn-1", "call-1"};

TEST(ToolTaskRecord, SmallResultsAreInlinedAndLargeOnesPointToTheTask) {
  test::ScratchDir dir;
  tasks::TaskStore store(dir.path());
  const ToolOutput small{std::nullopt, json{{"stdout", "hello"}, {"exitCode", 0}}, true};
  auto view = record_tool_task(store, "@velquine.core:shell.run", std::nullopt, kCall, small);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["truncated"], false);
  EXPECT_EQ((*view)["data"], small.value);
  EXPECT_EQ((*view)["stdout"], "hello");
  EXPECT_EQ((*view)["status"], "completed");
  const auto record = store.get((*view)["taskId"].get<std::string>());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->execution_mode, tasks::ExecutionMode::sync);
  ASSERT_TRUE(record->origin);
  EXPECT_EQ(record->origin->id, "ses-1");
  EXPECT_EQ(record->origin->context, (json{{"turnId", "turn-1"}, {"callId", "call-1"}}));

  const ToolOutput large{std::nullopt, json{{"stdout", std::string(20000, 'x')}}, true};
  view = record_tool_task(store, "@velquine.core:shell.run", std::nullopt, kCall, large);
  ASSERT_TRUE(view);
  const std::string id = (*view)["taskId"];
  EXPECT_EQ((*view)["truncated"], true);
  EXPECT_TRUE((*view)["data"].is_null());
  EXPECT_FALSE(view->contains("stdout"));
  EXPECT_FALSE(view->contains("outputPath"));  // a call context reads through task.read
  EXPECT_NE((*view)["readHint"].get<std::string>().find(id), std::string::npos);
  EXPECT_EQ(test::read_text(tasks::resolve_task_stream_path(dir.path(), id, "stdout")), std::string(20000, 'x'));

  // Without a call context the view names the task output route and the task has no origin.
  view = record_tool_task(store, "@velquine.core:shell.run", std::nullopt, std::nullopt, large);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["outputPath"], "/api/v1/tasks/output?taskId=" + (*view)["taskId"].get<std::string>());
  EXPECT_FALSE(store.get((*view)["taskId"].get<std::string>())->origin);
}

// What the view of a call showed as its validation and artifacts, task.read shows of its task.
TEST(ToolTaskRecord, TheTaskKeepsTheValidationAndArtifactsOfItsView) {
  test::ScratchDir dir;
  auto store = std::make_shared<tasks::TaskStore>(dir.path());
  auto runtime = rt::Runtime::create({.worker_threads = 1});
  tool::ToolCallContext reader;
  reader.session_id = kCall.session_id;
  const auto tasks_tools = std::make_shared<tasks::TaskToolProvider>(store)->bind(reader);
  const json passed{{"passed", true}, {"checks", json::array()}};
  const json failed_check{{"passed", false}, {"checks", {"lint"}}};
  const struct {
    const char* name;
    json value;
    json validation;
    json artifacts;
  } rows[] = {
      {"small", {{"stdout", "hello"}}, passed, json::array()},
      {"small with a null validation", {{"stdout", "hello"}, {"validation", nullptr}}, passed, json::array()},
      {"small with its own", {{"stdout", "hello"}, {"validation", failed_check}, {"artifacts", {"a.txt"}}}, failed_check,
       {"a.txt"}},
      {"large", {{"stdout", std::string(20000, 'x')}, {"artifacts", {"big.log"}}}, passed, {"big.log"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto view = record_tool_task(*store, "@velquine.core:shell.run", std::nullopt, kCall, {std::nullopt, row.value, true});
    ASSERT_TRUE(view);
    EXPECT_EQ((*view)["validation"], row.validation);
    EXPECT_EQ((*view)["artifacts"], row.artifacts);
    const ToolOutput read = runtime->block_on(tasks_tools->execute("@velquine.core:task.read", {{"taskId", (*view)["taskId"]}}));
    ASSERT_TRUE(read.ok) << read.message.value_or("");
    EXPECT_EQ(read.value["validation"], row.validation);
    EXPECT_EQ(read.value["artifacts"], row.artifacts);
  }
  runtime->shutdown();
}

TEST(ToolTaskRecord, FailuresKeepTheirMessageAndTaskResultsAreNotRecordedAgain) {
  test::ScratchDir dir;
  tasks::TaskStore store(dir.path());
  const ToolOutput failed{std::string("boom"), json{{"exitCode", 2}}, false};
  auto view = record_tool_task(store, "@velquine.core:shell.run", std::nullopt, kCall, failed);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["status"], "failed");
  EXPECT_EQ((*view)["error"], "boom");
  const json output = json::parse(test::read_text(
      tasks::resolve_task_stream_path(dir.path(), (*view)["taskId"].get<std::string>(), "output")));
  EXPECT_EQ(output, (json{{"exitCode", 2}, {"error", "boom"}}));

  const json async{{"taskId", "task-9"}, {"mode", "async"}, {"status", "running"}};
  EXPECT_FALSE(record_tool_task(store, "@velquine.core:shell.run", std::nullopt, kCall, {std::nullopt, async, true}));
  json sync = async;
  sync["mode"] = "sync";
  EXPECT_TRUE(record_tool_task(store, "@velquine.core:shell.run", std::nullopt, kCall, {std::nullopt, sync, true}));
  for (const char* tool : {"@velquine.core:task.list", "@velquine.core:task.wait"})
    EXPECT_FALSE(record_tool_task(store, tool, std::nullopt, kCall, {std::nullopt, json::object(), true}));
}

TEST(ResourceReferences, OneEntryPerPathFromEveryKindOfResult) {
  std::vector<json> resources;
  build_resource_references(resources, "@velquine.core:file.write", json::object(), "/w/a.txt", 3, "s1");
  build_resource_references(resources, "@velquine.core:file.hash_read",
                            json{{"kind", "image"}, {"mime", "image/png"}, {"width", 4}, {"height", 2}}, "/w/p.png",
                            0, std::nullopt);
  build_resource_references(resources, "@velquine.core:file.write", json::object(), "/w/a.txt", 9, "s2");
  build_resource_references(
      resources, "@velquine.core:tool.invoke",
      json{{"toolName", "@velquine.core:file.write"}, {"output", json::object()}}, "/w/b.txt", 1, std::nullopt);
  build_resource_references(resources, "@velquine.core:shell.run",
                            json{{"stdout", R"( {"pdf_path": "/w/r.pdf"} )"}, {"path", 5}}, "", 7, std::nullopt);
  ASSERT_EQ(resources.size(), 4u);
  EXPECT_EQ(resources[0], (json{{"kind", "file"}, {"toolName", "@velquine.core:file.write"}, {"path", "/w/a.txt"},
                                {"title", "a.txt"}, {"bytes", 9}, {"sha256", "s2"}}));
  EXPECT_EQ(resources[1]["kind"], "image");
  EXPECT_EQ(resources[1]["mime"], "image/png");
  EXPECT_TRUE(resources[1]["attachment"].is_null());
  EXPECT_EQ(resources[2]["path"], "/w/b.txt");
  EXPECT_EQ(resources[3]["path"], "/w/r.pdf");
  EXPECT_EQ(resources[3]["bytes"], 7);
  EXPECT_TRUE(resources[3].contains("extensionId"));
}

TEST(ResourceReferences, TitleIsTheLastComponentOfThePath) {
  const struct {
    const char* path;
    const char* title;
  } rows[] = {{"out/dir/", "dir"}, {"out/dir//", "dir"}, {"/w/a.txt", "a.txt"}, {"a.txt", "a.txt"},
              {"/", "/"},           {"//", "//"},         {"out/\xff/", "out/\xff/"}};
  for (const auto& row : rows) {
    std::vector<json> resources;
    build_resource_references(resources, "@velquine.core:shell.run", json{{"output_path", row.path}}, "", 0,
                              std::nullopt);
    ASSERT_EQ(resources.size(), 1u) << row.path;
    EXPECT_EQ(resources[0]["title"], row.title) << row.path;
  }
}

TEST(MultiToolExpansion, ReadsTheInnerCallsOfEveryAcceptedShape) {
  const auto codec = model::build_tool_name_codec(
      {ToolDefinition{"@velquine.core:file.hash_read", "", json::object()}, ToolDefinition{"@x:a", "", json::object()}});
  auto calls = std::get<std::vector<InnerToolCall>>(expand_multi_tool_call(
      "call_7",
      json{{"tool_uses", json::array({json{{"recipient_name", "functions.file_dot_read"},
                                           {"parameters", json{{"path", "a.txt"}}}}})}},
      codec));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "call_7_0");
  EXPECT_EQ(calls[0].name, model::decode_tool_name("file_dot_read", codec));
  EXPECT_EQ(calls[0].path, "a.txt");

  calls = std::get<std::vector<InnerToolCall>>(expand_multi_tool_call(
      "w", json::array({json{{"name", 5}}, json{{"name", "@x:a"}, {"arguments", R"({"a":1})"}},
                        json{{"name", "@x:a"}, {"arguments", "not json"}, {"id", "own"}}}),
      codec));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "w_1");  // the skipped item still counts
  EXPECT_EQ(calls[0].arguments, (json{{"a", 1}}));
  EXPECT_EQ(calls[1].arguments, "not json");
  EXPECT_EQ(calls[1].id, "own");

  const auto failure = expand_multi_tool_call("w", json{{"calls", json::object()}}, codec);
  EXPECT_EQ(std::get<std::string>(failure), "multi_tool_call missing tool_uses or calls array in arguments");
  EXPECT_TRUE(is_multi_tool_wrapper("functions.parallel"));
  EXPECT_TRUE(is_multi_tool_wrapper("multi_tool_use.parallel"));
  EXPECT_FALSE(is_multi_tool_wrapper("multi_tool_use.parallel_x"));
  EXPECT_FALSE(is_multi_tool_wrapper("parallel_search"));
}

TEST(TurnModelIdentity, MakesTheReferenceDefiniteAndFindsTheWindow) {
  test::ScratchDir dir;
  const fs::path data = dir.path();
  test::write_text(data / "plugin" / "datas" / "@velquine.core" / "config.json",
                   json{{"providers", json::array({json{{"id", "p1"},
                                                        {"name", "p1"},
                                                        {"enabled", true},
                                                        {"models", json::array({json{{"id", "m-window"},
                                                                                     {"contextWindow", 32768},
                                                                                     {"maxOutputTokens", 4096}},
                                                                                json{{"id", "m-plain"}}})}}})}}
                       .dump());
  // Model settings whose default text model is `model`, and group g1 on m-plain.
  auto write_models = [&](const std::string& model) {
    test::write_text(data / "core" / "models.json",
                     json{{"categories",
                           {{"text",
                             {{"defaultPrimary",
                               {{"providerInstanceId", "p1"}, {"modelId", model}, {"wireProtocol", "openai-compatible"}}},
                              {"primaries", json::array({json{{"id", "g1"},
                                                              {"providerInstanceId", "p1"},
                                                              {"modelId", "m-plain"},
                                                              {"wireProtocol", "openai-compatible"}}})}}}}}}
                         .dump());
  };
  write_models("m-window");
  auto identity = resolve_turn_model_identity(data, std::nullopt, std::nullopt);
  EXPECT_EQ(identity.provider_instance_id, "p1");
  EXPECT_EQ(identity.model_id, "m-window");
  EXPECT_EQ(identity.context_window, 32768u);
  EXPECT_EQ(identity.reserved_output, 4096u);

  identity = resolve_turn_model_identity(data, std::string("p9"), std::string("  m-plain "));
  EXPECT_EQ(identity.provider_instance_id, "p9");
  EXPECT_EQ(identity.model_id, "m-plain");
  EXPECT_FALSE(identity.context_window);

  identity = resolve_turn_model_identity(data, std::nullopt, std::string("group:g1"));
  EXPECT_EQ(identity.provider_instance_id, "p1");
  EXPECT_EQ(identity.model_id, "m-plain");

  identity = resolve_turn_model_identity(data, std::nullopt, std::string("group:nope"));
  EXPECT_EQ(identity.provider_instance_id, "p1");
  EXPECT_EQ(identity.model_id, "group:nope");

  // Model settings rewritten in place, at the same size: the next turn sees the new default.
  write_models("m-wind0w");
  identity = resolve_turn_model_identity(data, std::nullopt, std::nullopt);
  EXPECT_EQ(identity.model_id, "m-wind0w");

  // Settings that name no default text model: the catalogue's own default target.
  test::ScratchDir bare;
  identity = resolve_turn_model_identity(bare.path(), std::nullopt, std::nullopt);
  EXPECT_EQ(identity.provider_instance_id, "cpa");
  EXPECT_EQ(identity.model_id, "gemini-3.8-flash-high");
  EXPECT_FALSE(identity.context_window);
}

TEST(AttachmentMessage, ImagesByTheirRealFormatAndOnlySmallTextsInline) {
  const std::string png = test::make_test_image(".png", 8, 8, 3, test::ImageFill::solid);
  std::vector<FileDescriptor> files = {
      {"att_1", "shot.bin", "application/octet-stream", png.size(), png, std::nullopt},
      {"att_2", "notes.md", "text/markdown", 5, "hello", std::nullopt},
      {"att_3", "big.txt", "text/plain", 65537, std::string(65537, 'a'), std::nullopt},
      {"att_4", "nul.txt", "text/plain", 3, std::string("a\0b", 3), std::nullopt},
      {"att_5", "exact.txt", "text/plain", 65536, std::string(65536, 'b'), std::nullopt},
  };
  const ModelMessage m = attachment_model_message("", files, true);
  ASSERT_EQ(m.images.size(), 1u);
  EXPECT_EQ(m.images[0].mediaType, "image/png");
  EXPECT_TRUE(m.content.starts_with("附件 notes.md（text/markdown，5 字节）已放入工具工作区 incoming/02-notes.md。\n文件内容：\nhello"))
      << m.content;
  EXPECT_EQ(m.content.find(std::string(65537, 'a')), std::string::npos);
  EXPECT_EQ(m.content.find(std::string("a\0b", 3)), std::string::npos);
  EXPECT_NE(m.content.find(std::string(65536, 'b')), std::string::npos);
}

// The agent may plant links in its workspace; copying attachments in never writes through one.
TEST(AttachmentMessage, CopiesIntoTheWorkspaceNeverFollowLinks) {
  namespace fs = std::filesystem;
  const std::vector<FileDescriptor> files = {{"att_1", "a.txt", "text/plain", 3, "new", std::nullopt}};
  test::ScratchDir outside;
  test::write_text(outside / "victim.txt", "old");

  test::ScratchDir linked_file;
  fs::create_directories(linked_file / "incoming");
  fs::create_symlink(outside / "victim.txt", linked_file / "incoming/01-a.txt");
  store_incoming_attachments(files, linked_file.path());
  EXPECT_FALSE(fs::is_symlink(linked_file / "incoming/01-a.txt"));
  EXPECT_EQ(test::read_text(linked_file / "incoming/01-a.txt"), "new");

  test::ScratchDir linked_folder;
  fs::create_directory_symlink(outside.path(), linked_folder / "incoming");
  try {
    store_incoming_attachments(files, linked_folder.path());
    ADD_FAILURE() << "a linked incoming folder was written through";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "[IO_ERROR] " + (linked_folder / "incoming").string() + " is a symbolic link");
  }
  EXPECT_FALSE(fs::exists(outside / "01-a.txt"));
  EXPECT_EQ(test::read_text(outside / "victim.txt"), "old");
}

// Failures of the file system end with the system's message, "<message> (os error N)", and no
// prefix of their own: storing a turn's attachments (folder, file) and checking its folders.
TEST(AttachmentMessage, FileSystemFailuresGiveTheSystemsMessage) {
  namespace fs = std::filesystem;
  const std::vector<FileDescriptor> files = {{"att_1", "a.txt", "text/plain", 3, "new", std::nullopt}};
  struct Row {
    const char* place;
    std::function<void(const fs::path&)> run;
    std::string want;
  };
  const Row rows[] = {
      {"incoming folder",
       [&](const fs::path& root) {
         test::write_text(root / "incoming", "a file");
         store_incoming_attachments(files, root);
       },
       "[IO_ERROR] Not a directory (os error 20)"},
      {"attachment file",
       [&](const fs::path& root) {
         fs::create_directories(root / "incoming" / "01-a.txt" / "kept");
         store_incoming_attachments(files, root);
       },
       "[IO_ERROR] Is a directory (os error 21)"},
      {"tool workspace", [](const fs::path& root) { validate_directory_argument((root / "gone").string(), "tool workspace"); },
       "[INVALID_ARGUMENT] tool workspace is unavailable: No such file or directory (os error 2)"},
  };
  for (const auto& row : rows) {
    test::ScratchDir root;
    try {
      row.run(root.path());
      ADD_FAILURE() << row.place << " passed";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), row.want) << row.place;
    }
  }
}

}  // namespace
}  // namespace vq::chat
