// Reading multipart/form-data bodies: the boundary of the content type and the parts in order.
#include <gtest/gtest.h>

#include "open/http/server/multipart_form.hpp"

namespace vq::http {
namespace {

TEST(MultipartForm, BoundaryOfTheContentType) {
  EXPECT_EQ(form_data_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(form_data_boundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b\""), "a b");
  EXPECT_EQ(form_data_boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(form_data_boundary("text/plain; boundary=abc"), std::nullopt);
  EXPECT_EQ(form_data_boundary(""), std::nullopt);
}

TEST(MultipartForm, PartsInOrderWithNamesFileNamesAndBytes) {
  const std::string body =
      "preamble\r\n--B\r\nContent-Disposition: form-data; name=\"teamId\"\r\n\r\nteam_a\r\n"
      "--B\r\ncontent-disposition: form-data; name=\"file\"; filename=\"a;b.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "line1\r\n--Bnot\r\n\r\n--B--\r\n";
  const auto parts = parse_multipart(body, "B");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "teamId");
  EXPECT_EQ(parts[0].file_name, std::nullopt);
  EXPECT_EQ(parts[0].data, "team_a");
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].file_name, "a;b.txt");
  EXPECT_EQ(parts[1].content_type, "text/plain");
  EXPECT_EQ(parts[1].data, "line1\r\n--Bnot\r\n");
}

TEST(MultipartForm, MalformedBodiesAreRefused) {
  for (const std::string& body : std::vector<std::string>{"", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
                                 "--B\r\nX: y\r\n\r\nv\r\n--B--", "--Bx"})
    EXPECT_THROW(parse_multipart(body, "B"), MultipartError) << body;
}

}  // namespace
}  // namespace vq::http
