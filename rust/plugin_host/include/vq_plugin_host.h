/* The C boundary of the WebAssembly plugin host (the Rust crate beside this header).
 *
 * Rules that both sides keep:
 * - Strings cross as (pointer, length) and are copied by the receiving side before the call
 *   returns; a pointer handed over is never kept.
 * - Every context pointer handed across gets exactly one completion: `vq_invoke` exactly one
 *   `vq_invoke_done`; `vq_invoke_stream` exactly one final event (START_FAILED or END); the
 *   host's `http_start` exactly one `vq_http_done`; `body_read` exactly one `vq_body_done`.
 *   The invocation's `host_ctx` is released through `host_ctx_drop` exactly once.
 * - No function of either side lets an exception or a panic cross the boundary.
 * - Completions and events arrive on the host crate's own threads.
 */
#ifndef VQ_PLUGIN_HOST_H
#define VQ_PLUGIN_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vq_str {
  const char* ptr;
  size_t len;
} vq_str;

typedef struct vq_kv {
  vq_str name;
  vq_str value;
} vq_kv;

typedef struct vq_ro_dir {
  vq_str guest_path;
  vq_str host_path;
} vq_ro_dir;

/* One plugin call. `component_path` is already resolved; `input` already carries the entry
 * function. `host_ctx` is the host's per-call state for `log` and the HTTP functions. */
typedef struct vq_invocation {
  vq_str component_path;
  vq_str input;
  const vq_kv* env;
  size_t env_len;
  int32_t has_writable_dir;
  vq_str writable_dir;
  const vq_ro_dir* ro_dirs;
  size_t ro_dirs_len;
  void* host_ctx;
} vq_invocation;

typedef struct vq_form_part {
  vq_str name;
  vq_str value;
  int32_t has_filename;
  vq_str filename;
  int32_t has_content_type;
  vq_str content_type;
} vq_form_part;

enum { VQ_BODY_NONE = 0, VQ_BODY_TEXT = 1, VQ_BODY_MULTIPART = 2 };

typedef struct vq_http_request {
  vq_str method;
  vq_str url;
  const vq_kv* headers;
  size_t headers_len;
  int32_t body_kind;
  vq_str body_text;
  const vq_form_part* parts;
  size_t parts_len;
  int32_t has_timeout;
  uint32_t timeout_ms;
} vq_http_request;

/* `body_stream` (streaming requests only) is a host body handle now owned by the plugin
 * side, which reads it with `body_read` and releases it with `body_drop`. */
typedef struct vq_http_response {
  uint16_t status;
  const vq_kv* headers;
  size_t headers_len;
  vq_str body;
  void* body_stream;
} vq_http_response;

typedef void (*vq_http_done)(void* plugin_ctx, int32_t ok, const vq_http_response* response, vq_str error);
/* has_data 0: the body has ended. */
typedef void (*vq_body_done)(void* plugin_ctx, int32_t has_data, vq_str data);

/* The host functions that the daemon supplies. Operation handles returned by `http_start`
 * and `body_read` are released with `op_drop` exactly once; cancel != 0 asks the host to stop
 * the operation (its completion still arrives). */
typedef struct vq_host_vtable {
  void (*log)(void* host_ctx, vq_str level, vq_str message);
  void* (*http_start)(void* host_ctx, int32_t streaming, const vq_http_request* request, vq_http_done done,
                      void* plugin_ctx);
  void* (*body_read)(void* body, size_t max, vq_body_done done, void* plugin_ctx);
  void (*op_drop)(void* op, int32_t cancel);
  void (*body_drop)(void* body);
  void (*host_ctx_drop)(void* host_ctx);
} vq_host_vtable;

enum {
  VQ_STATUS_OK = 0,
  VQ_STATUS_ERROR = 1,        /* a failure message passed on as it is */
  VQ_STATUS_ERROR_MASKED = 2, /* a failure message to be masked with the call's credential */
  VQ_STATUS_CANCELLED = 3
};

typedef void (*vq_invoke_done)(void* ctx, int32_t status, vq_str plugin_name, vq_str text);

enum {
  VQ_STREAM_STARTED = 0,
  VQ_STREAM_START_FAILED = 1, /* final */
  VQ_STREAM_FRAME = 2,
  VQ_STREAM_ERROR = 3,
  VQ_STREAM_END = 4 /* final */
};
typedef void (*vq_stream_event)(void* ctx, int32_t kind, int32_t status, vq_str text);

typedef struct vq_runtime vq_runtime;
typedef struct vq_call vq_call;

/* Null on failure, after `on_error` received the message. */
vq_runtime* vq_runtime_new(const vq_host_vtable* vtable, void (*on_error)(void* ctx, vq_str message), void* ctx);
void vq_runtime_free(vq_runtime* runtime);
/* How many component files this runtime has compiled. */
uint64_t vq_runtime_compiled_count(const vq_runtime* runtime);
/* How many stores of this runtime are alive: calls still running or not yet torn down. */
uint64_t vq_runtime_live_stores(const vq_runtime* runtime);
/* How many instances are made ahead for the next call of their component (one per component
   at most); vq_runtime_release_spares lets them all go. */
uint64_t vq_runtime_spare_count(const vq_runtime* runtime);
void vq_runtime_release_spares(vq_runtime* runtime);
vq_str vq_component_runtime_version(void);

/* Starts a call of `name` then `invoke`. The returned handle (null when the call could not
 * be started; the completion has then been delivered) is released with vq_call_release,
 * which also stops the call when it is still running. */
vq_call* vq_invoke(vq_runtime* runtime, const vq_invocation* invocation, vq_invoke_done done, void* ctx);
/* Starts a call of `invoke-stream`. Frames and the error item each take one credit; the call
 * starts with 16 and the reader gives one back per item it takes (vq_call_grant). */
vq_call* vq_invoke_stream(vq_runtime* runtime, const vq_invocation* invocation, vq_stream_event events, void* ctx);
void vq_call_grant(vq_call* call, size_t credits);
void vq_call_release(vq_call* call);

/* Channel connectors (velquine:channel/host@0.1.0). `host.log`, `host.http_start`,
 * `host.op_drop` and `host.host_ctx_drop` serve the run's `host_ctx`; the body functions are
 * not used. `recv` calls `take` with the oldest queued pair and answers 1, or answers 0. */
typedef void (*vq_recv_take)(void* out, vq_str name, vq_str payload);
typedef struct vq_channel_vtable {
  vq_host_vtable host;
  void (*emit)(void* host_ctx, vq_str name, vq_str payload);
  int32_t (*recv)(void* host_ctx, vq_recv_take take, void* out);
  int32_t (*cancelled)(void* host_ctx);
  /* WebSocket connections. ws_open and ws_recv return an operation handle released with
   * host.op_drop; their `done` is called exactly once. ws_recv status: 0 a frame, 1 none, 2 the
   * error text. ws_send answers 1, or 0 after calling `take` with the error text. */
  void* (*ws_open)(void* host_ctx, vq_str url, const vq_kv* headers, size_t headers_len,
                   void (*done)(void* waiter, int32_t ok, uint64_t id, vq_str error), void* waiter);
  int32_t (*ws_send)(void* host_ctx, uint64_t id, vq_str frame, vq_recv_take take, void* out);
  void* (*ws_recv)(void* host_ctx, uint64_t id, uint64_t timeout_ms, void (*done)(void* waiter, int32_t status, vq_str text),
                   void* waiter);
  void (*ws_close)(void* host_ctx, uint64_t id);
} vq_channel_vtable;

typedef struct vq_channel_run {
  vq_str component_path;
  vq_str config_json;
  vq_str config_dir; /* preopened as "/config", created when missing */
  void* host_ctx;    /* released through host.host_ctx_drop exactly once */
} vq_channel_run;

/* ok != 0: `run` returned success; else `error` is the failure text. Exactly once per start. */
typedef void (*vq_channel_done)(void* ctx, int32_t ok, vq_str error);

typedef struct vq_channel_runtime vq_channel_runtime;
vq_channel_runtime* vq_channel_runtime_new(const vq_channel_vtable* vtable, void (*on_error)(void* ctx, vq_str message),
                                           void* ctx);
void vq_channel_runtime_free(vq_channel_runtime* runtime);
/* Starts one run; the handle (null when it could not start: `done` has then been called) is
 * released with vq_call_release, which aborts the run when it is still going. */
vq_call* vq_channel_start(vq_channel_runtime* runtime, const vq_channel_run* run, vq_channel_done done, void* ctx);

#ifdef __cplusplus
}
#endif

#endif
