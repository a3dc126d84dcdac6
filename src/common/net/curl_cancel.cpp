#include "common/net/curl_cancel.hpp"

#include "common/runtime/worker_thread.hpp"

#include <curl/curl.h>

namespace vq::net {
namespace {

int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return rt::blocking_job_cancelled() ? 1 : 0; }

}  // namespace

void stop_with_blocking_job(void* curl) {
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

}  // namespace vq::net
