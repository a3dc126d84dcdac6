#include "common/net/bounded_answer.hpp"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>
#include <vector>

#include "support/loopback_http_server.hpp"

namespace vq::net {
namespace {

// An answer far past its bound ends its transfer at the bound: libcurl stops reading, the kept
// part is the bound's worth, and the reader says why.
TEST(BoundedAnswer, ATransferPastItsBoundEndsThere) {
  constexpr std::uint64_t kBound = 100'000;
  test::LoopbackHttpServer server;
  // 64 MiB in 1 MiB chunks: far more than the bound, and more than the socket buffers hold.
  server.on("/big", test::ScriptedResponse{.status = 200, .chunks = std::vector<std::string>(64, std::string(1 << 20, 'x'))});
  server.on("/small", test::ScriptedResponse::whole(200, {}, std::string(kBound, 'y')));

  struct Case {
    const char* path;
    CURLcode code;
    bool passed;
  };
  for (const Case& c : {Case{"/big", CURLE_WRITE_ERROR, true}, Case{"/small", CURLE_OK, false}}) {
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    const std::string url = server.url(c.path);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    BoundedAnswer answer(kBound);
    answer.attach(easy);
    EXPECT_EQ(curl_easy_perform(easy), c.code) << c.path;
    curl_off_t downloaded = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
    curl_easy_cleanup(easy);
    EXPECT_EQ(answer.passed(), c.passed) << c.path;
    EXPECT_EQ(answer.body().size(), kBound) << c.path;
    // What libcurl took in stops within a few reads of the bound, nowhere near the 64 MiB sent.
    EXPECT_LT(downloaded, static_cast<curl_off_t>(kBound + (4 << 20))) << c.path;
  }
  EXPECT_EQ(BoundedAnswer(kBound).passed_text(), "the answer passed its bound of 100000 bytes");
}

// Pieces handed on to a sink count against the bound the same way; the sink may stop the
// answer for a reason of its own, which is no passing of the bound.
TEST(BoundedAnswer, PiecesForASinkCountAgainstTheBound) {
  std::string written;
  bool refuse = false;
  BoundedAnswer answer(10, [&](std::string_view piece) {
    if (refuse) return false;
    written += piece;
    return true;
  });
  EXPECT_TRUE(answer.take("01234"));
  EXPECT_TRUE(answer.take("56789"));
  EXPECT_FALSE(answer.take("a"));
  EXPECT_TRUE(answer.passed());
  EXPECT_EQ(written, "0123456789");
  EXPECT_TRUE(answer.body().empty());
  EXPECT_FALSE(answer.take(""));  // nothing more once passed

  BoundedAnswer stopped(10, [&](std::string_view) { return !refuse; });
  refuse = true;
  EXPECT_FALSE(stopped.take("x"));
  EXPECT_FALSE(stopped.passed());
}

}  // namespace
}  // namespace vq::net
