#include "biz/tasks/media/media_task_executor.hpp"

#include "biz/tasks/media/media_checkpoint.hpp"
#include "biz/tasks/media/media_inputs.hpp"
#include "biz/tasks/media/media_targets.hpp"
#include "domain/model/model_names.hpp"
#include "common/util/base64.hpp"
#include "support/loopback_http_server.hpp"
#include "support/provider/fakes.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

namespace vq::media {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using provider::DriverToolKind;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png-bytes";
const std::string kJpeg = "\xFF\xD8\xFF" + std::string("jpeg-bytes");

TEST(MediaCheckpoint, ReadsObjectsAndArraysAndRefusesWhatIsNotOne) {
  MediaCheckpoint minimal;
  minimal.workspace_root = "/w";
  EXPECT_EQ(write_media_checkpoint(minimal), json({{"workspaceRoot", "/w"}, {"candidateIndex", 0}}));

  MediaCheckpoint full;
  full.provider_instance_id = "p";
  full.upstream_id = "u";
  full.poll_context = json{{"provider", "x"}};
  full.pending_artifacts = {{"https://a", "image/png"}, {std::nullopt, "image/jpeg"}};
  full.workspace_root = "/w";
  full.candidate_index = 2;
  full.download = DownloadCheckpoint{1, std::nullopt, true};
  EXPECT_EQ(read_media_checkpoint(write_media_checkpoint(full)), full);
  json as_array = json::array({"p", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "u", nullptr,
                               json{{"provider", "x"}},
                               json::array({json::array({"https://a", "image/png"}), json{{"mimeType", "image/jpeg"}}}),
                               nullptr, "/w", nullptr, 2, json::array({1, nullptr, true})});
  EXPECT_EQ(read_media_checkpoint(as_array), full);
  // One element more than the record has fields is no record, at either level.
  json longer = as_array;
  longer.push_back(nullptr);
  EXPECT_FALSE(read_media_checkpoint(longer).has_value());
  json longer_download = as_array;
  longer_download[16].push_back(nullptr);
  EXPECT_FALSE(read_media_checkpoint(longer_download).has_value());

  struct Case {
    json value;
    bool readable;
  };
  for (const Case& c : std::vector<Case>{{json{{"workspaceRoot", "/w"}, {"pollContext", nullptr}}, true},
                                         {json{{"providerInstanceId", "p"}}, false},
                                         {json{{"workspaceRoot", "/w"}, {"download", {{"index", 0}}}}, true},
                                         {json{{"workspaceRoot", "/w"}, {"download", {{"bytesStored", true}}}}, false},
                                         {json{{"workspaceRoot", "/w"}, {"pendingArtifacts", {{{"url", "u"}}}}}, false},
                                         {json{{"workspaceRoot", 3}}, false},
                                         // Null reads as absent only where a key is left out when absent.
                                         {json{{"workspaceRoot", "/w"}, {"providerInstanceId", nullptr},
                                               {"download", nullptr}, {"outputPath", nullptr}},
                                          true},
                                         {json{{"workspaceRoot", "/w"}, {"candidateIndex", nullptr}}, false},
                                         {json{{"workspaceRoot", "/w"}, {"pendingArtifacts", nullptr}}, false},
                                         {json{{"workspaceRoot", "/w"},
                                               {"download", {{"index", 0}, {"bytesStored", nullptr}}}},
                                          false},
                                         {json{{"workspaceRoot", nullptr}}, false},
                                         {json::array({"p"}), false},
                                         {nullptr, false}}) {
    EXPECT_EQ(read_media_checkpoint(c.value).has_value(), c.readable) << c.value.dump();
  }
  EXPECT_EQ(read_media_checkpoint(json{{"workspaceRoot", "/w"}, {"download", {{"index", 0}}}})->download->bytes_stored,
            false);
}

TEST(MediaCheckpoint, GenerateArgsTakeTheParametersIntoInput) {
  struct Case {
    json args;
    json input;  // null: unreadable
  };
  for (const Case& c : std::vector<Case>{{{{"prompt", "a"}, {"input", {{"prompt", "b"}}}}, {{"prompt", "b"}}},
                                         {{{"seed", 3}, {"input", "x"}}, {{"seed", 3}}},
                                         {{{"model", "m"}}, json::object()},
                                         {{{"model", 3}, {"input", json::object()}}, nullptr},
                                         {json::array({"m", {{"prompt", "p"}}, nullptr}), {{"prompt", "p"}}},
                                         {json::array({"m", {{"prompt", "p"}}}), nullptr},
                                         {"text", nullptr}}) {
    auto r = read_generate_args(c.args);
    if (c.input.is_null()) {
      ASSERT_TRUE(std::holds_alternative<tasks::TaskError>(r)) << c.args.dump();
      EXPECT_EQ(std::get<tasks::TaskError>(r).code, "INVALID_ARGUMENT");
      EXPECT_TRUE(std::get<tasks::TaskError>(r).message.starts_with("invalid media arguments: "));
    } else {
      ASSERT_TRUE(std::holds_alternative<GenerateArgs>(r)) << c.args.dump();
      EXPECT_EQ(std::get<GenerateArgs>(r).input, c.input) << c.args.dump();
    }
  }
}

TEST(MediaInputs, MediaTypesByBytesAndExtension) {
  struct Case {
    std::string bytes, mime;
  };
  for (const Case& c : std::vector<Case>{{kPng, "image/png"},
                                         {kJpeg, "image/jpeg"},
                                         {"RIFF1234WEBP", "image/webp"},
                                         {"RIFF1234WAVE", "audio/wav"},
                                         {"RIFF1234WAV", ""},
                                         {"GIF89a...", "image/gif"},
                                         {std::string("\0\0\0\0ftypmp42", 12), "video/mp4"},
                                         {"\x1A\x45\xDF\xA3", "video/webm"},
                                         {"\xFF\xFB", "audio/mpeg"},
                                         {"ID3x", "audio/mpeg"},
                                         {"OggS", "audio/ogg"},
                                         {"fLaC", "audio/flac"},
                                         {"hello", ""}}) {
    const auto sniffed = media_type_from_bytes(c.bytes);
    EXPECT_EQ(sniffed ? sniffed->mime_type : "", c.mime) << c.bytes;
  }
  EXPECT_EQ(media_type_from_extension("mov"), "video/quicktime");
  EXPECT_EQ(media_type_from_extension("txt"), std::nullopt);
}

TEST(MediaInputs, LocalReferencesAreInlinedAndVideoReferencesNamed) {
  test::ScratchDir dir;
  const fs::path ws = fs::canonical(dir.path());
  test::write_text(ws / "a.png", kJpeg);  // bytes win over the name
  test::write_text(ws / "ref.png", kPng);
  test::write_text(ws / "clip.mp4", std::string("\0\0\0\0ftypmp42", 12));
  test::write_text(ws / "my file.png", kPng);
  fs::create_directories(ws / "folder.png");
  const AuthorizedRoots roots{ws, std::nullopt};

  json image{{"image", "https://example.com/x.png"}, {"mask", "a.png"}};
  EXPECT_EQ(prepare_media_input(image, "image", roots), std::nullopt);
  EXPECT_EQ(image["images"], json::array({json{{"mimeType", "image/jpeg"}, {"data", base64_encode(kJpeg)}}}));
  EXPECT_EQ(image["image"], "https://example.com/x.png");

  json video{{"references", {"ref.png", "clip.mp4"}},
             {"reference_images", {"ref.png"}},
             {"firstFrame", "file://localhost" + (ws / "my%20file.png").string()},
             {"prompt", "use @image_1 then @ref(video_1) ."}};
  ASSERT_EQ(prepare_media_input(video, "video", roots), std::nullopt);
  ASSERT_EQ(video["references"].size(), 2u);
  EXPECT_EQ(video["references"][0]["label"], "image_1");
  EXPECT_EQ(video["references"][0]["ref"], "ref_1");
  EXPECT_EQ(video["references"][1]["label"], "video_1");
  EXPECT_EQ(video["references"][1]["ref"], "ref_2");
  EXPECT_EQ(video["prompt_references"], json({"image_1", "video_1"}));
  EXPECT_EQ(video["clean_prompt"], "use then.");
  EXPECT_EQ(video["first_frame"], "data:image/png;base64," + base64_encode(kPng));

  for (const auto& [input, failure] : std::vector<std::pair<json, std::string>>{
           {{{"mask", "file://" + (ws / "x%4").string()}}, "file URI contains a truncated escape"},
           {{{"mask", "file://" + (ws / "x%zz").string()}}, "file URI contains an invalid escape"},
           {{{"mask", "../outside.png"}}, ""},
           // The file system's failures end with the system's message and its number.
           {{{"mask", "gone.png"}},
            "cannot inspect media reference " + (ws / "gone.png").string() + ": No such file or directory (os error 2)"},
           {{{"mask", "folder.png"}},
            "cannot read media reference " + (ws / "folder.png").string() + ": Is a directory (os error 21)"},
           {{{"mask", "a.png/inner.png"}},
            "cannot inspect media reference " + (ws / "a.png" / "inner.png").string() +
                ": Not a directory (os error 20)"}}) {
    json copy = input;
    const auto r = prepare_media_input(copy, "image", roots);
    ASSERT_TRUE(r.has_value()) << input.dump();
    if (!failure.empty()) {
      EXPECT_EQ(*r, failure);
    }
  }
}

// Letters and digits of any script belong to a word: before "@" (no mention) and in the name.
TEST(MediaInputs, PromptMentionsAreWholeWordsInAnyScript) {
  test::ScratchDir dir;
  const AuthorizedRoots roots{fs::canonical(dir.path()), std::nullopt};
  struct Case {
    json reference;
    std::string prompt;
    json names;  // null: the prompt keeps its text and no names are added
    std::string clean;
  };
  const json hero{{"id", "主角"}, {"url", "https://example.com/hero.png"}};
  const json plain{{"url", "https://example.com/a.png"}};
  for (const Case& c : std::vector<Case>{{hero, "@主角 走进来", json({"主角"}), "走进来"},
                                         {hero, "看 @主角。", json({"主角"}), "看。"},
                                         {hero, "@主角们 走进来", nullptr, ""},
                                         {plain, "角色@image_1 走进来", nullptr, ""},
                                         {plain, "٣@image_1", nullptr, ""},
                                         {plain, "角色 @image_1", json({"image_1"}), "角色"}}) {
    json input{{"references", {c.reference}}, {"prompt", c.prompt}};
    ASSERT_EQ(prepare_media_input(input, "video", roots), std::nullopt) << c.prompt;
    EXPECT_EQ(input.value("prompt_references", json()), c.names) << c.prompt;
    EXPECT_EQ(input.value("clean_prompt", ""), c.clean) << c.prompt;
    EXPECT_EQ(input["prompt"], c.prompt);
  }
}

// A media task over scripted settings, a scripted driver and a loopback HTTP service.
class MediaExecutor : public ::testing::Test {
 protected:
  MediaExecutor() {
    extension::ProviderDriverSpec spec;
    spec.id = "acme";
    spec.driver_key = "acme";
    spec.default_protocols = {"acme-media"};
    spec.media_submit_tool = "submit";
    spec.media_poll_tool = "poll";
    drivers_ = std::make_shared<test::ScriptedDriverExecutor>(std::vector<extension::ProviderDriverSpec>{spec});
    ws_ = fs::canonical(dir_.path()) / "ws";
    fs::create_directories(ws_);
  }

  static json provider(const std::string& name, const std::string& protocol, const std::string& base_url) {
    return json{{"name", name},
                {"enabled", true},
                {"driverKey", protocol == "acme-media" ? "acme" : ""},
                {"baseUrl", base_url},
                {"protocols", {protocol}},
                {"accounts", {{{"id", "acc-" + name}, {"key", "sk-" + name + "-secret"}, {"enabled", true}}}},
                {"modelObjects", {{{"id", "m"}, {"category", "image"}, {"protocol", protocol}}}}};
  }

  MediaTaskServices services(json providers, json settings = json::object()) {
    MediaHttpSettings http;
    http.total_timeout = std::chrono::milliseconds(1500);
    return MediaTaskServices{std::make_shared<test::MemoryModelSettings>(std::move(settings)),
                             std::make_shared<test::MemoryProviderSettings>(std::move(providers)), drivers_, http};
  }

  tasks::TaskRecord task(json input, std::optional<json> checkpoint = std::nullopt) {
    tasks::TaskRecord r;
    r.task_id = "task-1-1";
    r.tool_id = "@velquine.core:image.generate";
    r.executor_id = "media";
    r.input = std::move(input);
    r.origin = tasks::TaskOrigin{"session", "ses_1", json{{"workspaceRoot", ws_.string()}}};
    r.checkpoint = std::move(checkpoint);
    return r;
  }

  MediaCheckpoint proven(const std::string& provider_name = "drv") {
    MediaCheckpoint c;
    c.provider_instance_id = provider_name;
    c.model_id = "m";
    c.wire_protocol = "acme-media";
    c.driver_key = "acme";
    c.upstream_id = "up-1";
    c.workspace_root = ws_.string();
    return c;
  }

  tasks::TaskStep step(const std::string& op, MediaTaskServices s, tasks::TaskRecord r) {
    MediaTaskExecutor executor(std::move(s));
    if (op == "start") return rt_->block_on(executor.start(std::move(r)));
    if (op == "poll") return rt_->block_on(executor.poll(std::move(r)));
    if (op == "resume") return rt_->block_on(executor.resume(std::move(r)));
    return rt_->block_on(executor.on_deadline(std::move(r)));
  }

  // "running:<phase>", "completed", "failed:<code>" or "unknown:<code>".
  static std::string summary(const tasks::TaskStep& s) {
    if (auto* p = std::get_if<tasks::TaskProgress>(&s)) return "running:" + p->progress->value("phase", "");
    if (std::holds_alternative<tasks::TaskCompleted>(s)) return "completed";
    if (auto* f = std::get_if<tasks::TaskFailed>(&s)) return "failed:" + f->error.code;
    return "unknown:" + std::get<tasks::TaskUnknown>(s).error.code;
  }

  // The error of a failed or unresolved step, or the progress's "error".
  static std::string message(const tasks::TaskStep& s) {
    if (auto* p = std::get_if<tasks::TaskProgress>(&s)) return p->progress->value("error", "");
    if (auto* f = std::get_if<tasks::TaskFailed>(&s)) return f->error.message;
    if (auto* u = std::get_if<tasks::TaskUnknown>(&s)) return u->error.message;
    return {};
  }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<test::ScriptedDriverExecutor> drivers_;
  test::ScratchDir dir_;
  fs::path ws_;
  test::LoopbackHttpServer server_;
};

TEST_F(MediaExecutor, WhatCannotBeProvenIsNeverSubmittedAgain) {
  const json providers = json::array({provider("drv", "acme-media", "https://drv.example")});
  MediaCheckpoint chosen;
  chosen.provider_instance_id = "drv";
  chosen.workspace_root = ws_.string();
  const json unproven = write_media_checkpoint(chosen);
  drivers_->add(DriverToolKind::media_poll, json{{"status", "running"}});
  struct Case {
    std::string op;
    std::optional<json> checkpoint;
    std::string expected;
    std::string message;
  };
  for (const Case& c :
       std::vector<Case>{{"resume", std::nullopt, "unknown:SUBMISSION_UNKNOWN",
                          "media task has no checkpoint after restart and must not be resubmitted"},
                         {"resume", json{{"upstreamId", "x"}}, "unknown:SUBMISSION_UNKNOWN",
                          "media task has no checkpoint after restart and must not be resubmitted"},
                         {"resume", unproven, "unknown:SUBMISSION_UNKNOWN",
                          "media submission outcome is unknown after restart; not resubmitted"},
                         {"start", unproven, "unknown:SUBMISSION_UNKNOWN",
                          "selected media provider has no upstream id and must not be resubmitted"},
                         {"deadline", unproven, "unknown:DEADLINE_EXCEEDED",
                          "media task deadline reached; outcome remains unresolved"},
                         {"poll", std::nullopt, "failed:INVALID_CHECKPOINT", "media poll requires a typed checkpoint"},
                         {"poll", unproven, "running:submission-unproven", ""},
                         {"resume", write_media_checkpoint(proven()), "running:pending", ""},
                         {"start", write_media_checkpoint(proven()), "running:pending", ""}}) {
    const auto s = step(c.op, services(providers), task(json{{"prompt", "p"}}, c.checkpoint));
    EXPECT_EQ(summary(s), c.expected) << c.op << " " << (c.checkpoint ? c.checkpoint->dump() : "none");
    if (!c.message.empty()) {
      EXPECT_EQ(message(s), c.message);
    }
  }
  for (const auto& run : drivers_->runs()) EXPECT_EQ(run.kind, DriverToolKind::media_poll);
}

TEST_F(MediaExecutor, DriverPollOutputsAreClassified) {
  const json providers = json::array({provider("drv", "acme-media", "https://drv.example")});
  const json png_artifact{{"dataBase64", "data:image/png;base64," + base64_encode(kPng)}};
  struct Case {
    json output;  // a string: the run fails with it
    std::string expected;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {json{{"status", "running"}}, "running:pending", ""},
           {json{{"status", "running"}, {"artifacts", {png_artifact}}}, "completed", ""},
           {json{{"status", "DONE"}, {"artifacts", {png_artifact}}}, "completed", ""},
           {json{{"status", "done"}}, "failed:ARTIFACT_MISSING", ""},
           {json{{"status", "FAILED"}, {"message", "bad sk-drv-secret"}}, "failed:UPSTREAM_FAILED", "bad [REDACTED]"},
           {json{{"ok", false}}, "running:poll-deferred", "provider driver poll failed"},
           {json{{"success", false}, {"message", "x"}}, "running:poll-deferred", "x"},
           {json{{"status", "Weird"}}, "running:poll-deferred", "provider driver returned unknown poll state: weird"},
           {json("driver crashed"), "running:poll-deferred", "driver crashed"}}) {
    drivers_->add(DriverToolKind::media_poll, c.output);
    const auto s = step("poll", services(providers), task(json{{"prompt", "p"}}, write_media_checkpoint(proven())));
    EXPECT_EQ(summary(s), c.expected) << c.output.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(message(s), c.error);
    }
  }
  const auto& runs = drivers_->runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back().arguments.value("externalTaskId", ""), "up-1");
  EXPECT_EQ(runs.back().arguments.value("driverKey", ""), "acme");
}

TEST_F(MediaExecutor, ArtifactsAreStoredByPositionUnderTheWorkspace) {
  const json providers = json::array({provider("drv", "acme-media", "https://drv.example")});
  const auto b64 = [](const std::string& bytes) {
    return json{{"base64", base64_encode(bytes)}, {"mimeType", "image/png"}};
  };
  struct Case {
    std::optional<std::string> output_path;
    std::vector<std::string> paths;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, {"media/task-1-1/00.png", "media/task-1-1/01.jpg"}},
                                         {"out.png", {"out.png", "out.png.1"}}}) {
    MediaCheckpoint cp = proven();
    cp.output_path = c.output_path;
    drivers_->add(DriverToolKind::media_poll, json{{"status", "done"}, {"artifacts", {b64(kPng), b64(kJpeg)}}});
    const auto s = step("poll", services(providers), task(json{{"prompt", "p"}}, write_media_checkpoint(cp)));
    ASSERT_EQ(summary(s), "completed");
    const auto& result = std::get<tasks::TaskCompleted>(s).result;
    ASSERT_EQ(result.artifacts.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(result.artifacts[i].path, c.paths[i]);
      EXPECT_EQ(test::read_text(ws_ / c.paths[i]), i == 0 ? kPng : kJpeg);
      EXPECT_FALSE(fs::exists(ws_ / (c.paths[i] + ".partial")));
    }
    EXPECT_EQ(result.artifacts[1].mime_type, "image/jpeg");  // the bytes decide, not the declared type
    EXPECT_EQ(result.value["validation"]["passed"], true);
  }
  // An absolute output path in the shared asset folder is stored there, relative to it.
  const fs::path shared = ws_.parent_path() / "shared";
  fs::create_directories(shared);
  MediaCheckpoint to_shared = proven();
  to_shared.shared_root = shared.string();
  to_shared.output_path = (shared / "cover.png").string();
  drivers_->add(DriverToolKind::media_poll, json{{"status", "done"}, {"artifacts", {b64(kPng)}}});
  const auto in_shared = step("poll", services(providers), task(json::object(), write_media_checkpoint(to_shared)));
  ASSERT_EQ(summary(in_shared), "completed");
  EXPECT_EQ(std::get<tasks::TaskCompleted>(in_shared).result.artifacts[0].path, "cover.png");
  EXPECT_EQ(std::get<tasks::TaskCompleted>(in_shared).result.artifacts[0].root, shared.string());
  EXPECT_EQ(test::read_text(shared / "cover.png"), kPng);

  // Bytes that are no media fail the task; a path outside the roots is refused.
  drivers_->add(DriverToolKind::media_poll, json{{"status", "done"}, {"artifacts", {b64("plain text")}}});
  EXPECT_EQ(summary(step("poll", services(providers), task(json::object(), write_media_checkpoint(proven())))),
            "failed:INVALID_ARTIFACT");
  MediaCheckpoint escaping = proven();
  escaping.output_path = "../escape.png";
  drivers_->add(DriverToolKind::media_poll, json{{"status", "done"}, {"artifacts", {b64(kPng)}}});
  EXPECT_EQ(summary(step("poll", services(providers), task(json::object(), write_media_checkpoint(escaping)))),
            "failed:INVALID_ARTIFACT");
  EXPECT_FALSE(fs::exists(ws_.parent_path() / "escape.png"));

  // The file system's failures end with the system's message and its number.
  test::write_text(ws_ / "plain", "x");
  fs::create_directories(ws_ / "held.png.partial");
  fs::create_directories(ws_ / "taken.png" / "inside");
  const struct {
    const char* output_path;
    std::string message;
  } blocked[] = {
      {"plain/out.png", "cannot create artifact directory: Not a directory (os error 20)"},
      {"held.png", "cannot write artifact: Is a directory (os error 21)"},
      {"taken.png", "cannot publish artifact: Is a directory (os error 21)"},
  };
  for (const auto& row : blocked) {
    MediaCheckpoint cp = proven();
    cp.output_path = row.output_path;
    drivers_->add(DriverToolKind::media_poll, json{{"status", "done"}, {"artifacts", {b64(kPng)}}});
    const auto s = step("poll", services(providers), task(json::object(), write_media_checkpoint(cp)));
    EXPECT_EQ(summary(s), "failed:INVALID_ARTIFACT") << row.output_path;
    EXPECT_EQ(message(s), row.message) << row.output_path;
  }
}

TEST_F(MediaExecutor, AFailedDownloadResumesAtItsIndexWithoutAskingTheUpstreamAgain) {
  const json providers = json::array({provider("drv", "acme-media", server_.url("/"))});
  bool second_ready = false;
  server_.on("/1.png", test::ScriptedResponse::whole(200, {{"content-type", "image/png"}}, kPng));
  server_.on("/2.png", [&](const test::RecordedRequest&) {
    return second_ready ? test::ScriptedResponse::whole(200, {{"content-type", "image/png"}}, kPng)
                        : test::ScriptedResponse::whole(503, {}, "later");
  });
  server_.on("/3.png", test::ScriptedResponse::whole(200, {{"content-type", "image/png"}}, kPng));
  drivers_->add(
      DriverToolKind::media_poll,
      json{{"status", "done"}, {"artifacts", {server_.url("/1.png"), server_.url("/2.png"), server_.url("/3.png")}}});
  const auto first = step("poll", services(providers), task(json::object(), write_media_checkpoint(proven())));
  ASSERT_EQ(summary(first), "running:download-deferred");
  const auto& progress = std::get<tasks::TaskProgress>(first);
  EXPECT_EQ(progress.progress->value("index", 9), 1);
  const auto cp = read_media_checkpoint(progress.checkpoint);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->pending_artifacts.size(), 3u);
  EXPECT_EQ(cp->download, (DownloadCheckpoint{1, std::nullopt, false}));

  second_ready = true;
  const std::size_t driver_runs = drivers_->runs().size();
  const auto second = step("poll", services(providers), task(json::object(), progress.checkpoint));
  ASSERT_EQ(summary(second), "completed");
  EXPECT_EQ(std::get<tasks::TaskCompleted>(second).result.artifacts.size(), 3u);
  EXPECT_EQ(drivers_->runs().size(), driver_runs);
  std::size_t first_downloads = 0;
  for (const auto& r : server_.requests()) first_downloads += r.path == "/1.png";
  EXPECT_EQ(first_downloads, 1u);
}

TEST_F(MediaExecutor, DownloadedArtifactsAreJudgedByTheirBytesNotTheirContentType) {
  const json providers = json::array({provider("drv", "acme-media", server_.url("/"))});
  server_.on("/as-text.png", test::ScriptedResponse::whole(200, {{"content-type", "text/plain"}}, kPng));
  server_.on("/page", test::ScriptedResponse::whole(200, {{"content-type", "text/html"}}, "<html>busy</html>"));
  drivers_->add(DriverToolKind::media_poll, json{{"status", "done"}, {"artifacts", {server_.url("/as-text.png")}}});
  const auto stored = step("poll", services(providers), task(json::object(), write_media_checkpoint(proven())));
  ASSERT_EQ(summary(stored), "completed");
  EXPECT_EQ(std::get<tasks::TaskCompleted>(stored).result.artifacts[0].mime_type, "image/png");
  // An error page answered 2xx is no media: the task fails at once instead of retrying the download.
  drivers_->add(DriverToolKind::media_poll, json{{"status", "done"}, {"artifacts", {server_.url("/page")}}});
  const auto page = step("poll", services(providers), task(json::object(), write_media_checkpoint(proven())));
  EXPECT_EQ(summary(page), "failed:INVALID_ARTIFACT");
  EXPECT_EQ(std::get<tasks::TaskFailed>(page).error.message,
            "downloaded bytes are not a recognized image, video, or audio format");
}

TEST_F(MediaExecutor, SubmissionMovesOnOnlyAfterAFailureThatProvesNothingWasSent) {
  server_.on("/a/v1/images/generations", test::ScriptedResponse::whole(401, {}, R"({"error":{"message":"bad key"}})"));
  server_.on("/b/v1/images/generations",
             test::ScriptedResponse::whole(200, {}, json{{"data", {{{"b64_json", base64_encode(kPng)}}}}}.dump()));
  test::ScriptedResponse slow = test::ScriptedResponse::whole(200, {}, "{}");
  slow.delay = std::chrono::milliseconds(3000);
  server_.on("/slow/v1/images/generations", slow);
  const auto routing = [](const std::string& first) {
    return json{{"categories",
                 {{"image",
                   {{"primaries",
                     {{{"id", "g"},
                       {"providerInstanceId", first},
                       {"modelId", "m"},
                       {"wireProtocol", "openai-images"},
                       {"fallbacks",
                        {{{"providerInstanceId", "b"}, {"modelId", "m"}, {"wireProtocol", "openai-images"}}}}}}}}}}}};
  };
  const json providers =
      json::array({provider("a", "openai-images", server_.url("/a")), provider("b", "openai-images", server_.url("/b")),
                   provider("slow", "openai-images", server_.url("/slow"))});
  const json input{{"model", "group:g"}, {"prompt", "a cat"}};

  const auto moved_on = step("start", services(providers, routing("a")), task(input));
  ASSERT_EQ(summary(moved_on), "completed");
  EXPECT_EQ(std::get<tasks::TaskCompleted>(moved_on).result.value["providerInstanceId"], "b");

  // A time-out after the request went out: the outcome is unknown and nothing else is tried.
  const std::size_t b_before = server_.requests().size();
  const auto timed_out = step("start", services(providers, routing("slow")), task(input));
  ASSERT_EQ(summary(timed_out), "unknown:TRANSPORT_TIMEOUT");
  const auto& u = std::get<tasks::TaskUnknown>(timed_out);
  EXPECT_NE(u.error.message.find("; phase=submit; details="), std::string::npos);
  const auto cp = read_media_checkpoint(u.checkpoint);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->provider_instance_id, "slow");
  EXPECT_EQ(cp->credential_ref, "slow#acc-slow");
  for (std::size_t i = b_before; i < server_.requests().size(); ++i)
    EXPECT_NE(server_.requests()[i].path, "/b/v1/images/generations");

  // An index beyond the targets fails before anything is sent.
  MediaCheckpoint far;
  far.workspace_root = ws_.string();
  far.candidate_index = 5;
  EXPECT_EQ(
      summary(rt_->block_on(submit_media_generation(services(providers, routing("a")), task(input), "image", far))),
      "failed:INVALID_CONFIG");
}

TEST_F(MediaExecutor, DriverSubmissionOutputsAreClassified) {
  const json providers = json::array({provider("drv", "acme-media", "https://drv.example")});
  struct Case {
    json output;
    std::string expected;
  };
  for (const Case& c :
       std::vector<Case>{{json{{"status", "queued"}, {"jobId", "j"}, {"taskId", "t"}}, "running:submitted"},
                         {json{{"status", "FAILED"}}, "failed:UPSTREAM_REJECTED"},
                         {json{{"success", false}, {"status", "done"}}, "failed:UPSTREAM_REJECTED"},
                         {json{{"status", "weird"}}, "unknown:DRIVER_OUTPUT_INVALID"},
                         {json("tool crashed"), "unknown:DRIVER_UNAVAILABLE"},
                         {json{{"success", false}, {"errorMessage", "boom"}, {"errorCode", "DRIVER_TOOL_FAILED"}},
                          "unknown:DRIVER_UNAVAILABLE"},
                         {json{{"success", false}, {"errorCode", "QUOTA_EXCEEDED"}}, "failed:UPSTREAM_REJECTED"}}) {
    drivers_->add(DriverToolKind::media_submit, c.output);
    const auto s = step("start", services(providers), task(json{{"model", "drv/m"}, {"prompt", "p"}}));
    EXPECT_EQ(summary(s), c.expected) << c.output.dump();
    if (c.expected == "running:submitted") {
      const auto cp = read_media_checkpoint(std::get<tasks::TaskProgress>(s).checkpoint);
      EXPECT_EQ(cp->upstream_id, "j");
      EXPECT_EQ(cp->upstream_task_id, "t");
      EXPECT_EQ(cp->driver_key, "acme");
    }
  }
  const auto& runs = drivers_->runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front().arguments["input"], json({{"prompt", "p"}}));
  EXPECT_EQ(runs.front().arguments.value("apiKey", ""), "sk-drv-secret");
}

// A submit tool that failed without reporting a rejection of its own (it timed out or crashed)
// may already have sent the paid job: no other account is tried. A rejection the driver reports
// itself proves nothing was sent, and the next account is tried.
TEST_F(MediaExecutor, ADriverToolFailureIsNoProofThatNothingWasSent) {
  json drv = provider("drv", "acme-media", "https://drv.example");
  drv["accounts"].push_back({{"id", "acc-2"}, {"key", "sk-second"}, {"enabled", true}});
  const json providers = json::array({drv});
  const json timed_out{{"success", false},
                       {"ok", false},
                       {"errorMessage", "Error: Tool 'submit' exceeded the 121s execution limit and was aborted."},
                       {"errorCode", "DRIVER_TOOL_FAILED"}};
  struct Case {
    json output;
    std::string expected;
    std::size_t submissions;
  };
  for (const Case& c : std::vector<Case>{{timed_out, "unknown:DRIVER_UNAVAILABLE", 1},
                                         {json{{"success", false}, {"errorCode", "QUOTA_EXCEEDED"}}, "", 2}}) {
    const std::size_t before = drivers_->runs().size();
    drivers_->add(DriverToolKind::media_submit, c.output);
    const auto s = step("start", services(providers), task(json{{"model", "drv/m"}, {"prompt", "p"}}));
    const auto runs = drivers_->runs();
    ASSERT_EQ(runs.size() - before, c.submissions) << c.output.dump();
    EXPECT_EQ(runs[before].arguments.value("apiKey", ""), "sk-drv-secret");
    if (!c.expected.empty()) {
      EXPECT_EQ(summary(s), c.expected);
      EXPECT_NE(message(s).find("exceeded the 121s execution limit"), std::string::npos) << message(s);
    }
  }
}

TEST(ModelNames, MatchKeyAndCapabilityFilter) {
  const std::pair<std::string, std::string> keys[] = {
      {"GPT-4o Mini", "gpt4omini"},
      {"claude_3.5-Sonnet", "claude35sonnet"},
      {"Ünïcode Ä", "ÜnïcodeÄ"},          // letters outside ASCII keep their case; the space goes
      {"x²·y ª", "x²yª"},                   // U+00B2 is numeric, U+00B7 is neither, U+00AA a letter
      {"a\xff-b", "ab"},                   // an ill-formed byte is dropped
      {" -_./ ", ""},
  };
  for (const auto& [text, key] : keys) EXPECT_EQ(match_key(text), key) << text;
  struct Filter {
    const char* filter;
    const char* entry;
    bool matches;
  };
  const Filter filters[] = {{"", "anything", true},   {"*", "x", true},         {"Tools", "tools", true},
                            {"tools", "tool", false}, {"TÖOLS", "töols", false}, {"**", "x", false}};
  for (const auto& f : filters) EXPECT_EQ(capability_filter_matches(f.filter, f.entry), f.matches) << f.filter;
}

// Where a media task lower-cases a text in full, one row per place: a reference's extension, a
// model id matched as a path suffix of the selector, and a submission's status word.
TEST_F(MediaExecutor, LetterCaseIsFoldedInFull) {
  struct Row {
    const char* place;
    std::function<std::string()> got;
    std::string expected;
  };
  const Row rows[] = {
      {"the extension of a reference (KELVIN SIGN for k)",
       [&] {
         test::write_text(ws_ / "movie.M\u212AV", "clip");
         json input{{"references", {"movie.M\u212AV"}}};
         const auto failure = prepare_media_input(input, "video", AuthorizedRoots{ws_, std::nullopt});
         return failure ? *failure : input["references"][0].value("label", "");
       },
       "video_1"},
      {"a model id ending in the selector",
       [&] {
         json providers = json::array({provider("drv", "acme-media", "http://127.0.0.1:1")});
         providers[0]["modelObjects"] =
             json::array({{{"id", "acme/\u00fcber-bild"}, {"category", "image"}, {"protocol", "acme-media"}}});
         auto got = resolve_media_targets("image", "\u00dcBER-BILD", json::object(), providers, drivers_.get());
         if (auto* failure = std::get_if<std::string>(&got)) return *failure;
         const auto& targets = std::get<std::vector<MediaTarget>>(got);
         return targets.empty() ? std::string("none") : targets.front().model_id;
       },
       "acme/\u00fcber-bild"},
      {"a submission's status",
       [&] {
         drivers_->add(DriverToolKind::media_submit, json{{"status", "\u00dcBERPR\u00dcFT"}});
         const auto providers = json::array({provider("drv", "acme-media", "https://drv.example")});
         const std::string text =
             message(step("start", services(providers), task(json{{"model", "drv/m"}, {"prompt", "p"}})));
         return text.substr(0, text.find(';'));
       },
       "provider driver returned unknown submission state: \u00fcberpr\u00fcft"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got(), row.expected) << row.place;
}

// A name or alias matches the selector ignoring ASCII case only: a selector that differs in
// spaces or punctuation ("gpt4omini" for "GPT-4o Mini") names no model, since a looser match would
// send a paid request to a model the caller did not name.
TEST_F(MediaExecutor, SelectorsMatchNamesAndAliasesIgnoringAsciiCaseOnly) {
  json providers = json::array({provider("drv", "acme-media", "http://127.0.0.1:1")});
  providers[0]["modelObjects"] = json::array(
      {{{"id", "m"}, {"category", "image"}, {"protocol", "acme-media"}, {"name", "GPT-4o Mini"}},
       {{"id", "n"}, {"category", "image"}, {"protocol", "acme-media"}, {"aliases", "Fast-Draw, x"}},
       {{"id", "gpt4omini"}, {"category", "video"}, {"protocol", "acme-media"}}});
  struct Case {
    std::string selector;
    std::string model;  // empty: no match
  };
  const Case cases[] = {{"gpt-4o mini", "m"}, {"GPT-4O MINI", "m"}, {"fast-draw", "n"}, {"X", "n"},
                        {"gpt4omini", ""},   {"GPT 4o mini", ""},   {"fastdraw", ""},   {"FAST_DRAW", ""},
                        {"gpt4o", ""},       {"--", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    auto got = resolve_media_targets("image", c.selector, json::object(), providers, drivers_.get());
    if (c.model.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      const std::string expected = "[INVALID_CONFIG] no image model matches '" + c.selector + "'; available: ";
      EXPECT_EQ(std::get<std::string>(got).rfind(expected, 0), 0u) << std::get<std::string>(got);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::vector<MediaTarget>>(got)) << std::get<std::string>(got);
    const auto& targets = std::get<std::vector<MediaTarget>>(got);
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.front().model_id, c.model);
  }
}

}  // namespace
}  // namespace vq::media
