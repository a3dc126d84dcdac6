#include "biz/feedback/feedback_list_file.hpp"

#include "common/fs/read_file.hpp"

namespace vq::feedback {

std::optional<std::string> read_feedback_list_text(const std::filesystem::path& file, std::error_code& ec) {
  return read_file(file, ec, kWholeReadBound, Links::refuse_last);
}

}  // namespace vq::feedback
