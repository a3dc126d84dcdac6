#include "client/media/media_client.hpp"

#include "client/media/media_http.hpp"
#include "client/media/media_protocols.hpp"
#include "common/runtime/runtime.hpp"
#include "support/loopback_http_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vq::media {
namespace {

using nlohmann::json;

std::string code_of(const MediaResult<MediaEndpoint>& r) {
  return std::holds_alternative<MediaError>(r) ? std::get<MediaError>(r).code : "ok";
}

TEST(MediaEndpoint, ResolvesOrRefusesByProtocolCategoryModelBaseAndKey) {
  const json keyed{{"selectedWireProtocol", "openai-images"}, {"baseUrl", "https://api.example.com/"}, {"key", "sk-1"}};
  struct Case {
    json context;
    std::string category, model, expected_code, expected_base;
  };
  const std::vector<Case> cases = {
      {json{{"baseUrl", "https://x"}, {"key", "k"}}, "image", "m", "PROTOCOL_MISSING", ""},
      {json{{"selectedWireProtocol", "xai-videos"}, {"baseUrl", "https://x"}, {"key", "k"}}, "image", "m",
       "PROTOCOL_NOT_INTEGRATED", ""},
      {keyed, "image", "   ", "MODEL_MISSING", ""},
      {json{{"selectedWireProtocol", "xai-tts"}, {"baseUrl", "https://x/v1/"}, {"key", "k"}}, "audio", " ", "ok",
       "https://x/v1"},
      {json{{"selectedWireProtocol", "openai-images"}, {"key", "k"}}, "image", "m", "BASE_URL_MISSING", ""},
      {json{{"selectedWireProtocol", "openai-images"}, {"baseUrl", "https://x"}}, "image", "m", "CREDENTIAL_MISSING",
       ""},
      {json{{"selectedWireProtocol", "openai-compatible"}, {"baseUrl", "http://127.0.0.1:9/"}}, "video", "m", "ok",
       "http://127.0.0.1:9/v1"},
      {keyed, "image", "m", "ok", "https://api.example.com/v1"},
      {json{{"selectedWireProtocol", "gemini"}, {"baseUrl", "https://g/v1beta/v1/"}, {"key", "k"}}, "image", "m", "ok",
       "https://g/v1beta"},
      {json{{"selectedWireProtocol", "gemini"}, {"baseUrl", "https://g"}, {"key", "k"}}, "image", "m", "ok",
       "https://g/v1beta"},
      {json{{"selectedWireProtocol", "openai-images"}, {"baseUrl", "https://ChatGPT.com/backend"}, {"key", "k"}},
       "image", "m", "ENDPOINT_REJECTED", ""},
      // The account's base URL and key win over the instance's.
      {json{{"selectedWireProtocol", "openai-images"},
            {"baseUrl", "https://instance"},
            {"accounts", {{{"id", "a"}, {"key", "ka"}, {"baseUrl", "https://account"}}}}},
       "image", "m", "ok", "https://account/v1"},
  };
  for (const auto& c : cases) {
    const auto r = resolve_builtin_endpoint(c.context, c.category, c.model);
    EXPECT_EQ(code_of(r), c.expected_code) << c.context.dump();
    if (c.expected_code == "ok") {
      EXPECT_EQ(std::get<MediaEndpoint>(r).base_url, c.expected_base) << c.context.dump();
    } else {
      EXPECT_TRUE(std::get<MediaError>(r).pre_request) << c.context.dump();
    }
  }
}

TEST(MediaRequestBlocks, VideoBodyFoldsAliasesAndDerivesTheSize) {
  struct Case {
    json input, expected;
  };
  const std::vector<Case> cases = {
      {{{"firstFrame", "a"}, {"resolution", "720p"}},
       {{"image_url", "a"}, {"resolution", "720p"}, {"size", "1280x720"}}},
      {{{"size", "16:9"}, {"resolution", "4k"}}, {{"resolution", "4k"}, {"size", "1920x1080"}}},
      {{{"durationSeconds", 8}}, {{"duration", 8}}},
      {{{"durationSeconds", 8}, {"duration", 5}, {"seconds", 3}}, {{"duration", 5}}},
      {{{"aspectRatio", "16:9"}, {"model", "x"}, {"references", json::array()}}, {{"aspect_ratio", "16:9"}}},
      {{{"first_frame", "f"}, {"imageUrl", "u"}, {"reference_images", {"r"}}},
       {{"first_frame", "f"}, {"image_url", "f"}, {"image_urls", {"r"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(video_request_body(c.input), c.expected) << c.input.dump();
}

TEST(MediaRequestBlocks, SmallHelpers) {
  EXPECT_EQ(base_request_body(json{{"model", "m"}, {"prompt", "p"}, {"clean_prompt", "x"}}), json({{"prompt", "p"}}));
  EXPECT_EQ(percent_encode("a b/é-._~"), "a%20b%2F%C3%A9-._~");
  EXPECT_EQ(join_endpoint_url("https://x/v1/", "/videos"), "https://x/v1/videos");
  EXPECT_EQ(choose_speech_voice(json{{"voice", "  "}}, "grok-voice"), "eve");
  EXPECT_EQ(choose_speech_voice(json::object(), "eleven-v2"), "Rachel");
  // The model id is lower-cased in full: a KELVIN SIGN reads as "k".
  EXPECT_EQ(choose_speech_voice(json::object(), "GRO\u212A-voice"), "eve");
  EXPECT_EQ(choose_speech_voice(json{{"voiceId", " v1 "}}, "x"), "v1");
  EXPECT_EQ(video_upstream_id(json{{"id", " "}, {"job_id", "j"}}), "j");
  EXPECT_EQ(image_mime_type(json::object(), json{{"output_format", "JPEG"}}), "application/octet-stream");
  EXPECT_EQ(std::get<std::string>(decode_image_base64("aGk")), "hi");
  EXPECT_EQ(std::get<MediaError>(decode_image_base64("@@")).message, "图片 base64 无法解码");
  EXPECT_EQ(std::get<MediaError>(decode_image_base64("  ")).message, "图片 base64 解码为空");
  auto missing = std::get<MediaError>(required_input_text(json{{"text", " "}}, {"input", "text", "prompt"}));
  EXPECT_EQ(missing.message, "缺少 input 或 text 或 prompt");
  EXPECT_TRUE(missing.pre_request);
  // The credential is hidden before and after the cut, even where the cut would split it.
  const std::string key = "sk-secret-1234567890";
  const std::string long_body = std::string(1015, 'x') + key;
  const std::string excerpt = body_excerpt(long_body, key);
  EXPECT_EQ(excerpt.find("sk-secret"), std::string::npos) << excerpt;
  EXPECT_EQ(excerpt.find(key.substr(0, 9)), std::string::npos);
}

TEST(MediaRequestBlocks, NonPublicAddresses) {
  for (const char* a : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "192.168.1.1", "169.254.169.254", "100.64.0.1",
                        "0.0.0.0", "::1", "::", "fd00::1", "fe80::1", "::ffff:10.0.0.1", "224.0.0.1"})
    EXPECT_TRUE(is_non_public_address(a)) << a;
  for (const char* a : {"8.8.8.8", "172.32.0.1", "2606:4700::1111", "example.com"})
    EXPECT_FALSE(is_non_public_address(a)) << a;
}

class MediaHttp : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::Task<T> task) {
    return rt_->block_on(std::move(task));
  }
  MediaEndpoint endpoint(std::string key = "sk-endpoint-key") {
    return MediaEndpoint{"openai-compatible", server_.url("/v1"), "m", std::move(key), std::nullopt};
  }
  MediaResult<MediaJsonAnswer> post(const std::string& path) {
    return run(send_media_request(endpoint(), "POST", server_.url(path), json{{"prompt", "p"}}, settings_, {}, true));
  }
  MediaResult<std::string> download(std::string url, bool allow_local = true) {
    return run(download_artifact(
        DownloadRequest{std::move(url), {ProxyChoice::Kind::none, {}}, allow_local, std::nullopt}, settings_));
  }
  static std::string code(const auto& r) {
    return std::holds_alternative<MediaError>(r) ? std::get<MediaError>(r).code : "ok";
  }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  test::LoopbackHttpServer server_;
  MediaHttpSettings settings_;
};

TEST_F(MediaHttp, AnswersBecomeJsonOrFailuresThatSayWhetherAnotherAccountMayBeTried) {
  server_.on("/ok", test::ScriptedResponse::whole(200, {}, R"({"id":"j"})"));
  server_.on("/empty", test::ScriptedResponse::whole(200, {}, ""));
  server_.on("/blank", test::ScriptedResponse::whole(200, {}, " \r\n"));
  server_.on("/html", test::ScriptedResponse::whole(200, {}, "<html>busy</html>"));
  server_.on("/404",
             test::ScriptedResponse::whole(404, {}, R"({"error":{"message":"no such model sk-endpoint-key"}})"));
  server_.on("/429", test::ScriptedResponse::whole(429, {}, "slow down"));
  server_.on("/big", test::ScriptedResponse::whole(500, {}, std::string(1 << 20, 'e')));
  struct Case {
    std::string path, code;
    bool pre_request;
  };
  for (const Case& c : std::vector<Case>{{"/ok", "ok", false},
                                         {"/empty", "ok", false},
                                         // Only an empty body is the value null: a blank one is no JSON.
                                         {"/blank", "RESPONSE_DECODE_FAILED", false},
                                         {"/html", "RESPONSE_DECODE_FAILED", false},
                                         {"/404", "HTTP_404", true},
                                         {"/429", "HTTP_429", false},
                                         {"/big", "HTTP_500", false}}) {
    const auto r = post(c.path);
    ASSERT_EQ(code(r), c.code) << c.path;
    if (c.code == "ok") continue;
    const MediaError& e = std::get<MediaError>(r);
    EXPECT_EQ(e.pre_request, c.pre_request) << c.path;
    EXPECT_EQ(e.message.find("sk-endpoint-key"), std::string::npos) << e.message;
    EXPECT_LE(e.details.value("body", "").size(), 1024u + 3) << c.path;
  }
  EXPECT_EQ(std::get<MediaJsonAnswer>(post("/empty")).value, nullptr);
  EXPECT_EQ(server_.requests().front().header("authorization"), "Bearer sk-endpoint-key");
  // Nothing listens there: the request never left, so another account may be tried.
  const auto refused =
      run(send_media_request(MediaEndpoint{"openai-compatible", "http://127.0.0.1:1/v1", "m", {}, {}}, "POST",
                             "http://127.0.0.1:1/v1/videos", json::object(), settings_, {}, true));
  ASSERT_EQ(code(refused), "TRANSPORT");
  EXPECT_TRUE(std::get<MediaError>(refused).pre_request);
  // A key that is no valid header value fails before anything is sent, and is not shown.
  const std::size_t sent = server_.requests().size();
  for (std::string key : {std::string("abc\r\nX-Evil: 1"), std::string("abc\n"), std::string("a\0b", 3)}) {
    const auto bad = run(send_media_request(endpoint(key), "POST", server_.url("/ok"), json::object(), settings_, {}, true));
    ASSERT_EQ(code(bad), "TRANSPORT");
    EXPECT_TRUE(std::get<MediaError>(bad).pre_request);
    EXPECT_EQ(std::get<MediaError>(bad).message.find("abc"), std::string::npos);
  }
  EXPECT_EQ(server_.requests().size(), sent);
}

TEST_F(MediaHttp, VideoJobStates) {
  struct Case {
    json answer;
    std::string expected;  // running, completed:<url>|<mime>, failed:<message>, or an error code
  };
  const std::vector<Case> cases = {
      {{{"status", "in_progress"}}, "running"},
      {{{"status", "completed"}, {"video", {{"url", " https://v/x.mp4 "}, {"mime_type", "application/octet-stream"}}}},
       "completed:https://v/x.mp4|video/mp4"},
      {{{"status", "done"}, {"url", "https://v/y"}, {"mime_type", "video/webm"}}, "completed:https://v/y|video/webm"},
      {{{"status", "done"}}, "ARTIFACT_MISSING"},
      {{{"status", "expired"}}, "failed:视频任务失败"},
      {{{"status", "COMPLETED"}}, "POLL_STATE_UNKNOWN"},
  };
  for (const auto& c : cases) {
    server_.on("/v1/videos/j", test::ScriptedResponse::whole(200, {}, c.answer.dump()));
    const auto r = run(poll_video_job_status(endpoint(), server_.url("/v1/videos/j"), settings_));
    std::string got;
    if (auto* e = std::get_if<MediaError>(&r))
      got = e->code;
    else {
      const auto& s = std::get<VideoJobState>(r);
      got = s.kind == VideoJobState::Kind::running     ? "running"
            : s.kind == VideoJobState::Kind::completed ? "completed:" + s.url + "|" + s.mime_type
                                                       : "failed:" + s.message;
    }
    EXPECT_EQ(got, c.expected) << c.answer.dump();
  }
}

TEST_F(MediaHttp, DownloadsAreCheckedAtEveryHop) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "data";
  server_.on("/a.png", test::ScriptedResponse::whole(200, {{"content-type", "image/png"}}, png));
  server_.on("/hop", test::ScriptedResponse::whole(302, {{"location", "/a.png"}}, ""));
  server_.on("/loop", test::ScriptedResponse::whole(302, {{"location", "/loop"}}, ""));
  server_.on("/nowhere", test::ScriptedResponse::whole(302, {}, ""));
  server_.on("/to-file", test::ScriptedResponse::whole(302, {{"location", "file:///etc/passwd"}}, ""));
  server_.on("/page", test::ScriptedResponse::whole(200, {{"content-type", "text/html"}}, "<html></html>"));
  server_.on("/as-text.png", test::ScriptedResponse::whole(200, {{"content-type", "text/plain"}}, png));
  server_.on("/gone", test::ScriptedResponse::whole(404, {}, "gone"));
  server_.on("/nothing", test::ScriptedResponse::whole(200, {{"content-type", "image/png"}}, ""));
  server_.on("/huge", test::ScriptedResponse::whole(200, {{"content-type", "video/mp4"}}, std::string(4096, 'v')));
  settings_.max_artifact_bytes = 1024;
  struct Case {
    std::string path;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{{"/a.png", "ok"},
                                         {"/hop", "ok"},
                                         {"/loop", "DOWNLOAD_REDIRECT_INVALID"},
                                         {"/nowhere", "DOWNLOAD_REDIRECT_INVALID"},
                                         {"/to-file", "ARTIFACT_URL_REJECTED"},
                                         {"/page", "ok"},
                                         {"/as-text.png", "ok"},
                                         {"/gone", "DOWNLOAD_REJECTED"},
                                         {"/nothing", "DOWNLOAD_EMPTY"},
                                         {"/huge", "DOWNLOAD_TOO_LARGE"}}) {
    const auto r = download(server_.url(c.path));
    EXPECT_EQ(code(r), c.code) << c.path;
    if (c.code == "ok") {  // the Content-Type is not judged here: the completion reads the bytes
      EXPECT_EQ(std::get<std::string>(r), c.path == "/page" ? "<html></html>" : png);
    }
  }
  // Five requests in all, then the redirect chain is refused.
  std::size_t loops = 0;
  for (const auto& r : server_.requests()) loops += r.path == "/loop";
  EXPECT_EQ(loops, 5u);
  // A remote provider's artifact may not point at this machine: refused before anything is sent.
  const std::size_t before = server_.requests().size();
  EXPECT_EQ(code(download(server_.url("/a.png"), /*allow_local=*/false)), "DOWNLOAD_TARGET_REFUSED");
  EXPECT_EQ(code(download("http://localhost:" + std::to_string(server_.port()) + "/a.png", false)),
            "DOWNLOAD_TARGET_REFUSED");
  EXPECT_EQ(server_.requests().size(), before);
  EXPECT_EQ(code(download("ftp://example.com/a.png")), "ARTIFACT_URL_REJECTED");
}

TEST(MediaProtocols, RequestBodies) {
  EXPECT_EQ(image_request_body(json{{"prompt", "p"}, {"aspectRatio", "9:16"}, {"negativePrompt", "n"}}, "m"),
            json({{"prompt", "p\n\n[Avoid: n]"},
                  {"aspectRatio", "9:16"},
                  {"negativePrompt", "n"},
                  {"size", "1024x1536"},
                  {"model", "m"}}));
  EXPECT_EQ(image_request_body(json{{"size", "1x1"}, {"aspect_ratio", "16:9"}}, "m")["size"], "1x1");
  auto speech =
      std::get<json>(speech_request_body(json{{"text", "hi"}, {"stability", 0.5}}, "openai-audio", "eleven-v2"));
  EXPECT_EQ(speech["voice"], "Rachel");
  EXPECT_EQ(speech["voice_settings"], json({{"stability", 0.5}}));
  EXPECT_EQ(speech["response_format"], "mp3");
  EXPECT_EQ(std::get<MediaError>(speech_request_body(json::object(), "xai-tts", "")).message,
            "缺少 text 或 input 或 prompt");
  auto gemini = std::get<json>(gemini_request_body(
      json{{"prompt", "p"}, {"size", "1792x1024"}, {"generationConfig", {{"responseModalities", {"image"}}}}}));
  EXPECT_EQ(gemini["generationConfig"]["imageConfig"], json({{"aspectRatio", "3:2"}}));
  EXPECT_EQ(gemini["generationConfig"]["responseModalities"], json({"image"}));
}

TEST(MediaProtocols, UnservedPairsFailBeforeAnyRequest) {
  auto runtime = rt::Runtime::create({.worker_threads = 1});
  struct Case {
    std::string protocol, category, code;
  };
  for (const Case& c : std::vector<Case>{{"gemini", "video", "CATEGORY_UNSUPPORTED"},
                                         {"openai-compatible", "music", "CATEGORY_UNSUPPORTED"},
                                         {"suno", "music", "PROTOCOL_NOT_INTEGRATED"}}) {
    MediaAttempt attempt{c.category, "m", json{{"prompt", "p"}},
                         json{{"selectedWireProtocol", c.protocol}, {"baseUrl", "http://127.0.0.1:1"}, {"key", "k"}}};
    const auto r = runtime->block_on(request_media_generation(std::move(attempt), MediaHttpSettings{}));
    ASSERT_TRUE(std::holds_alternative<MediaError>(r)) << c.protocol;
    EXPECT_EQ(std::get<MediaError>(r).code, c.code);
    EXPECT_TRUE(std::get<MediaError>(r).pre_request);
  }
}

}  // namespace
}  // namespace vq::media
