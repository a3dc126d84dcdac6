// libcurl, and the twenty-odd libraries it pulls in (GnuTLS, Kerberos, LDAP, SSH, RTMP, IDN, …),
// are opened with the first outbound HTTP request instead of being linked: linked, every start of
// the daemon mapped and relocated them all, about 4 MB kept resident by a daemon that may never
// call out. The daemon is not linked against libcurl; these are the libcurl entry points its
// callers use, each forwarding to the library. Without the library each fails as libcurl does
// when it cannot start (a null handle, CURLE_FAILED_INIT), and the callers report that.
#include "common/net/curl_library.hpp"

#include "common/log/log.hpp"
#include "common/util/shared_library.hpp"

// The declarations must stay plain functions, not curl's type-checking macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>
#include <dlfcn.h>

namespace vq::net {
namespace {

#define VQ_CURL_FUNCTIONS(X)                                                                                   \
  X(curl_global_init) X(curl_free) X(curl_slist_append) X(curl_slist_free_all) X(curl_easy_init)               \
  X(curl_easy_setopt) X(curl_easy_perform) X(curl_easy_cleanup) X(curl_easy_getinfo) X(curl_easy_pause)        \
  X(curl_easy_strerror) X(curl_mime_init) X(curl_mime_free) X(curl_mime_addpart) X(curl_mime_name)             \
  X(curl_mime_filename) X(curl_mime_type) X(curl_mime_data) X(curl_multi_init) X(curl_multi_add_handle)        \
  X(curl_multi_remove_handle) X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_wakeup)                    \
  X(curl_multi_cleanup) X(curl_multi_info_read) X(curl_url) X(curl_url_cleanup) X(curl_url_get) X(curl_url_set)

struct Library {
#define VQ_CURL_POINTER(name) decltype(&::name) name = nullptr;
  VQ_CURL_FUNCTIONS(VQ_CURL_POINTER)
#undef VQ_CURL_POINTER
  bool ready = false;
};

Library open_library() {
  Library lib;
  void* handle = open_shared_library({"libcurl.so.4", "libcurl.so"}, RTLD_LOCAL, "velquined_common::net::curl",
                                     "HTTP client library unavailable");
  if (!handle) return lib;
  bool complete = true;
#define VQ_CURL_RESOLVE(name) \
  complete = complete && (lib.name = reinterpret_cast<decltype(lib.name)>(::dlsym(handle, #name))) != nullptr;
  VQ_CURL_FUNCTIONS(VQ_CURL_RESOLVE)
#undef VQ_CURL_RESOLVE
  lib.ready = complete;
  if (!complete) log::warn("velquined_common::net::curl", "HTTP client library incomplete", {});
  return lib;
}

const Library& library() {
  static const Library lib = open_library();
  return lib;
}

// A function-pointer option's value, read and passed on as the function pointer it is.
using Callback = void (*)();

}  // namespace

bool curl_library_loaded() noexcept {
  // RTLD_NOLOAD opens nothing: it finds the library only when it is already in the process.
  for (const char* name : {"libcurl.so.4", "libcurl.so"}) {
    if (void* handle = ::dlopen(name, RTLD_NOW | RTLD_NOLOAD)) {
      ::dlclose(handle);
      return true;
    }
  }
  return false;
}

}  // namespace vq::net

using vq::net::library;

#define VQ_CURL_FORWARD(result, name, failure, params, args) \
  result name params {                                       \
    const auto& lib = library();                             \
    return lib.ready ? lib.name args : failure;              \
  }
#define VQ_CURL_FORWARD_VOID(name, params, args) \
  void name params {                             \
    const auto& lib = library();                 \
    if (lib.ready) lib.name args;                \
  }

extern "C" {

VQ_CURL_FORWARD(CURLcode, curl_global_init, CURLE_FAILED_INIT, (long flags), (flags))
VQ_CURL_FORWARD_VOID(curl_free, (void* p), (p))
VQ_CURL_FORWARD(curl_slist*, curl_slist_append, nullptr, (curl_slist * list, const char* data), (list, data))
VQ_CURL_FORWARD_VOID(curl_slist_free_all, (curl_slist * list), (list))
VQ_CURL_FORWARD(CURL*, curl_easy_init, nullptr, (void), ())
VQ_CURL_FORWARD(CURLcode, curl_easy_perform, CURLE_FAILED_INIT, (CURL * curl), (curl))
VQ_CURL_FORWARD_VOID(curl_easy_cleanup, (CURL * curl), (curl))
VQ_CURL_FORWARD(CURLcode, curl_easy_pause, CURLE_FAILED_INIT, (CURL * handle, int bitmask), (handle, bitmask))
VQ_CURL_FORWARD(const char*, curl_easy_strerror, "HTTP client library unavailable", (CURLcode code), (code))
VQ_CURL_FORWARD(curl_mime*, curl_mime_init, nullptr, (CURL * easy), (easy))
VQ_CURL_FORWARD_VOID(curl_mime_free, (curl_mime * mime), (mime))
VQ_CURL_FORWARD(curl_mimepart*, curl_mime_addpart, nullptr, (curl_mime * mime), (mime))
VQ_CURL_FORWARD(CURLcode, curl_mime_name, CURLE_FAILED_INIT, (curl_mimepart * part, const char* name), (part, name))
VQ_CURL_FORWARD(CURLcode, curl_mime_filename, CURLE_FAILED_INIT, (curl_mimepart * part, const char* filename),
                (part, filename))
VQ_CURL_FORWARD(CURLcode, curl_mime_type, CURLE_FAILED_INIT, (curl_mimepart * part, const char* mimetype),
                (part, mimetype))
VQ_CURL_FORWARD(CURLcode, curl_mime_data, CURLE_FAILED_INIT,
                (curl_mimepart * part, const char* data, size_t datasize), (part, data, datasize))
VQ_CURL_FORWARD(CURLM*, curl_multi_init, nullptr, (void), ())
VQ_CURL_FORWARD(CURLMcode, curl_multi_add_handle, CURLM_INTERNAL_ERROR, (CURLM * multi, CURL* easy), (multi, easy))
VQ_CURL_FORWARD(CURLMcode, curl_multi_remove_handle, CURLM_INTERNAL_ERROR, (CURLM * multi, CURL* easy),
                (multi, easy))
VQ_CURL_FORWARD(CURLMcode, curl_multi_perform, CURLM_INTERNAL_ERROR, (CURLM * multi, int* running),
                (multi, running))
VQ_CURL_FORWARD(CURLMcode, curl_multi_poll, CURLM_INTERNAL_ERROR,
                (CURLM * multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int* numfds),
                (multi, extra_fds, extra_nfds, timeout_ms, numfds))
VQ_CURL_FORWARD(CURLMcode, curl_multi_wakeup, CURLM_INTERNAL_ERROR, (CURLM * multi), (multi))
VQ_CURL_FORWARD(CURLMcode, curl_multi_cleanup, CURLM_INTERNAL_ERROR, (CURLM * multi), (multi))
VQ_CURL_FORWARD(CURLMsg*, curl_multi_info_read, nullptr, (CURLM * multi, int* msgs_in_queue), (multi, msgs_in_queue))
VQ_CURL_FORWARD(CURLU*, curl_url, nullptr, (void), ())
VQ_CURL_FORWARD_VOID(curl_url_cleanup, (CURLU * handle), (handle))
VQ_CURL_FORWARD(CURLUcode, curl_url_get, CURLUE_OUT_OF_MEMORY,
                (CURLU * handle, CURLUPart what, char** part, unsigned int flags), (handle, what, part, flags))
VQ_CURL_FORWARD(CURLUcode, curl_url_set, CURLUE_OUT_OF_MEMORY,
                (CURLU * handle, CURLUPart what, const char* part, unsigned int flags), (handle, what, part, flags))

// An option's number tells the type of its one value (curl.h: CURLOPTTYPE_*), so the value is
// read as that type and passed on unchanged.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const auto& lib = library();
  if (!lib.ready) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = lib.curl_easy_setopt(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = lib.curl_easy_setopt(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = lib.curl_easy_setopt(curl, option, va_arg(args, vq::net::Callback));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = lib.curl_easy_setopt(curl, option, va_arg(args, curl_off_t));
  } else {
    code = lib.curl_easy_setopt(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

// Whatever is asked for is written through the one pointer given.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const auto& lib = library();
  if (!lib.ready) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return lib.curl_easy_getinfo(curl, info, out);
}

}  // extern "C"
