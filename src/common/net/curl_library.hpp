#pragma once
// The daemon reaches libcurl through entry points of its own that open the library on their
// first call (curl_library.cpp); callers include <curl/curl.h> and call libcurl as usual.

namespace vq::net {

// Whether libcurl is in the process yet.
bool curl_library_loaded() noexcept;

}  // namespace vq::net
