//! The store's data and the host interface `velquine:plugin/host@0.3.0`: `get-env`,
//! `list-env` and `log` answer from the store; `http-request` and `http-stream` hand the
//! request to the daemon through the host vtable and wait for its completion.
use std::collections::BTreeMap;
use std::ffi::c_void;
use std::future::Future;
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::pin::Pin;
use std::task::{Context, Poll};

use tokio::sync::oneshot;
use wasmtime::component::{
    Accessor, ComponentType, Destination, Lift, Linker, Lower, ResourceTable, StreamProducer, StreamReader,
    StreamResult, VecBuffer,
};
use wasmtime::{StoreContextMut, StoreLimits};
use wasmtime_wasi::{WasiCtx, WasiCtxView, WasiView};

use crate::ffi::*;

/// The daemon's per-call state behind `host_ctx`; released once with the store.
pub struct HostCtx {
    ptr: SendPtr,
    vt: VqHostVtable,
}

impl HostCtx {
    pub fn new(ptr: *mut c_void, vt: VqHostVtable) -> Self {
        HostCtx { ptr: SendPtr(ptr), vt }
    }
}

impl Drop for HostCtx {
    fn drop(&mut self) {
        if let Some(f) = self.vt.host_ctx_drop {
            if !self.ptr.0.is_null() {
                f(self.ptr.0);
            }
        }
    }
}

pub struct HostState {
    pub limits: StoreLimits,
    pub wasi: WasiCtx,
    pub table: ResourceTable,
    pub env: BTreeMap<String, String>,
    pub host: HostCtx,
    /// Counted from the moment a call has the store: a spare made ahead is not live yet.
    pub _live: Option<crate::runtime::LiveStore>,
}

impl WasiView for HostState {
    fn ctx(&mut self) -> WasiCtxView<'_> {
        WasiCtxView { ctx: &mut self.wasi, table: &mut self.table }
    }
}

#[derive(ComponentType, Lift, Lower, Clone, Debug)]
#[component(record)]
pub struct FormPart {
    name: String,
    value: String,
    filename: Option<String>,
    #[component(name = "content-type")]
    content_type: Option<String>,
}

#[derive(ComponentType, Lift, Lower, Clone, Debug)]
#[component(variant)]
pub enum RequestBody {
    #[component(name = "text")]
    Text(String),
    #[component(name = "multipart")]
    Multipart(Vec<FormPart>),
}

#[derive(ComponentType, Lift, Lower, Clone, Debug)]
#[component(record)]
pub struct Request {
    method: String,
    url: String,
    headers: Vec<(String, String)>,
    body: Option<RequestBody>,
    #[component(name = "timeout-ms")]
    timeout_ms: Option<u32>,
}

#[derive(ComponentType, Lift, Lower, Debug)]
#[component(record)]
pub struct Response {
    status: u16,
    headers: Vec<(String, String)>,
    body: String,
}

#[derive(ComponentType, Lower, Lift)]
#[component(record)]
pub struct StreamResponse {
    status: u16,
    headers: Vec<(String, String)>,
    body: StreamReader<u8>,
}

pub fn add_host_interface(linker: &mut Linker<HostState>) -> wasmtime::Result<()> {
    let mut host = linker.instance("velquine:plugin/host@0.3.0")?;
    host.func_wrap_concurrent("http-request", |accessor: &Accessor<HostState>, (request,): (Request,)| {
        Box::pin(async move {
            let (ctx, vt) = accessor.with(|mut access| {
                let h = &access.get().host;
                (h.ptr, h.vt)
            });
            let reply = http_exchange(ctx, vt, false, &request).await;
            Ok((reply.map(|r| Response { status: r.status, headers: r.headers, body: r.body }),))
        })
    })?;
    host.func_wrap_concurrent("http-stream", |accessor: &Accessor<HostState>, (request,): (Request,)| {
        Box::pin(async move {
            let (ctx, vt) = accessor.with(|mut access| {
                let h = &access.get().host;
                (h.ptr, h.vt)
            });
            let reply = match http_exchange(ctx, vt, true, &request).await {
                Ok(reply) => reply,
                Err(message) => return Ok((Err(message),)),
            };
            let Some(body) = reply.body_stream else {
                return Ok((Err("http stream response has no body".to_string()),));
            };
            let producer = BodyProducer { body: Some(body), pending: None };
            let stream = accessor.with(|mut access| StreamReader::new(&mut access, producer))?;
            Ok((Ok(StreamResponse { status: reply.status, headers: reply.headers, body: stream }),))
        })
    })?;
    host.func_wrap("get-env", |store: StoreContextMut<'_, HostState>, (name,): (String,)| {
        Ok((store.data().env.get(&name).cloned(),))
    })?;
    host.func_wrap("list-env", |store: StoreContextMut<'_, HostState>, (): ()| {
        // BTreeMap<String, _> iterates in byte order of the names.
        let entries: Vec<(String, String)> = store.data().env.iter().map(|(k, v)| (k.clone(), v.clone())).collect();
        Ok((entries,))
    })?;
    host.func_wrap("log", |store: StoreContextMut<'_, HostState>, (level, message): (String, String)| {
        let h = &store.data().host;
        if let Some(log) = h.vt.log.filter(|_| !h.ptr.0.is_null()) {
            log(h.ptr.0, VqStr::of(&level), VqStr::of(&message));
        }
        Ok(())
    })?;
    Ok(())
}

/// A host body handle owned by this side.
pub struct BodyHandle {
    ptr: SendPtr,
    vt: VqHostVtable,
}

impl Drop for BodyHandle {
    fn drop(&mut self) {
        if let Some(f) = self.vt.body_drop {
            if !self.ptr.0.is_null() {
                f(self.ptr.0);
            }
        }
    }
}

/// A host operation in flight: released once, and cancelled when its waiter goes away first.
struct OpGuard {
    op: SendPtr,
    vt: VqHostVtable,
    finished: bool,
}

impl Drop for OpGuard {
    fn drop(&mut self) {
        if let Some(f) = self.vt.op_drop {
            if !self.op.0.is_null() {
                f(self.op.0, if self.finished { 0 } else { 1 });
            }
        }
    }
}

pub(crate) struct HttpReply {
    pub status: u16,
    pub headers: Vec<(String, String)>,
    pub body: String,
    body_stream: Option<BodyHandle>,
}

pub(crate) type HttpOutcome = Result<HttpReply, String>;

struct HttpWaiter {
    tx: oneshot::Sender<HttpOutcome>,
    vt: VqHostVtable,
}

extern "C" fn http_done(plugin_ctx: *mut c_void, ok: i32, response: *const VqHttpResponse, error: VqStr) {
    let _ = catch_unwind(AssertUnwindSafe(|| {
        if plugin_ctx.is_null() {
            return;
        }
        // SAFETY: made by Box::into_raw in http_exchange and completed exactly once.
        let waiter = unsafe { Box::from_raw(plugin_ctx as *mut HttpWaiter) };
        let outcome = if ok != 0 && !response.is_null() {
            // SAFETY: the host keeps the response alive for this call.
            let r = unsafe { &*response };
            let headers = unsafe { slice(r.headers, r.headers_len) }
                .iter()
                .map(|kv| unsafe { (kv.name.string(), kv.value.string()) })
                .collect();
            Ok(HttpReply {
                status: r.status,
                headers,
                body: unsafe { r.body.string() },
                body_stream: if r.body_stream.is_null() {
                    None
                } else {
                    Some(BodyHandle { ptr: SendPtr(r.body_stream), vt: waiter.vt })
                },
            })
        } else {
            Err(unsafe { error.string() })
        };
        let _ = waiter.tx.send(outcome);
    }));
}

async fn http_exchange(ctx: SendPtr, vt: VqHostVtable, streaming: bool, request: &Request) -> HttpOutcome {
    let exchange = {
        let headers: Vec<VqKv> =
            request.headers.iter().map(|(k, v)| VqKv { name: VqStr::of(k), value: VqStr::of(v) }).collect();
        let parts: Vec<VqFormPart> = match &request.body {
            Some(RequestBody::Multipart(parts)) => parts
                .iter()
                .map(|p| VqFormPart {
                    name: VqStr::of(&p.name),
                    value: VqStr::of(&p.value),
                    has_filename: p.filename.is_some() as i32,
                    filename: p.filename.as_deref().map(VqStr::of).unwrap_or(VqStr::empty()),
                    has_content_type: p.content_type.is_some() as i32,
                    content_type: p.content_type.as_deref().map(VqStr::of).unwrap_or(VqStr::empty()),
                })
                .collect(),
            _ => Vec::new(),
        };
        let (body_kind, body_text) = match &request.body {
            None => (BODY_NONE, VqStr::empty()),
            Some(RequestBody::Text(t)) => (BODY_TEXT, VqStr::of(t)),
            Some(RequestBody::Multipart(_)) => (BODY_MULTIPART, VqStr::empty()),
        };
        let c_request = VqHttpRequest {
            method: VqStr::of(&request.method),
            url: VqStr::of(&request.url),
            headers: headers.as_ptr(),
            headers_len: headers.len(),
            body_kind,
            body_text,
            parts: parts.as_ptr(),
            parts_len: parts.len(),
            has_timeout: request.timeout_ms.is_some() as i32,
            timeout_ms: request.timeout_ms.unwrap_or(0),
        };
        start_http(ctx, vt, streaming, &c_request)
    };
    exchange.await
}

/// Hands one request to the daemon and waits for its completion; the request record is
/// copied by the daemon before `http_start` returns.
pub(crate) fn start_http(
    ctx: SendPtr,
    vt: VqHostVtable,
    streaming: bool,
    c_request: &VqHttpRequest,
) -> impl Future<Output = HttpOutcome> + Send {
    // A store made ahead of its call has no call to serve requests for yet.
    let started = vt.http_start.filter(|_| !ctx.0.is_null()).map(|start| {
        let (tx, rx) = oneshot::channel();
        let waiter = Box::into_raw(Box::new(HttpWaiter { tx, vt })) as *mut c_void;
        let op = SendPtr(start(ctx.0, streaming as i32, c_request, http_done, waiter));
        (OpGuard { op, vt, finished: false }, rx)
    });
    async move {
        let Some((guard, rx)) = started else {
            return Err("http requests are not available".to_string());
        };
        wait_http(guard, rx).await
    }
}

async fn wait_http(mut guard: OpGuard, rx: oneshot::Receiver<HttpOutcome>) -> HttpOutcome {
    let outcome = rx.await.unwrap_or_else(|_| Err("http request was lost".to_string()));
    guard.finished = true;
    outcome
}

struct PendingRead {
    guard: OpGuard,
    rx: oneshot::Receiver<Option<Vec<u8>>>,
}

/// The guest's `stream<u8>` of an `http-stream` body: each guest read asks the host for up to
/// the guest's read size. `body` is None once the stream is closed.
struct BodyProducer {
    body: Option<BodyHandle>,
    pending: Option<PendingRead>,
}

extern "C" fn body_done(plugin_ctx: *mut c_void, has_data: i32, data: VqStr) {
    let _ = catch_unwind(AssertUnwindSafe(|| {
        if plugin_ctx.is_null() {
            return;
        }
        // SAFETY: made by Box::into_raw in BodyProducer::start_read, completed exactly once.
        let tx = unsafe { Box::from_raw(plugin_ctx as *mut oneshot::Sender<Option<Vec<u8>>>) };
        let chunk = if has_data != 0 { Some(unsafe { data.bytes() }.to_vec()) } else { None };
        let _ = tx.send(chunk);
    }));
}

impl BodyProducer {
    fn start_read(body: &BodyHandle, max: usize) -> PendingRead {
        let (tx, rx) = oneshot::channel();
        let vt = body.vt;
        let ctx = Box::into_raw(Box::new(tx)) as *mut c_void;
        let op = match vt.body_read {
            Some(read) => read(body.ptr.0, max, body_done, ctx),
            None => {
                body_done(ctx, 0, VqStr::empty());
                std::ptr::null_mut()
            }
        };
        PendingRead { guard: OpGuard { op: SendPtr(op), vt, finished: false }, rx }
    }

    /// Ends the stream for good: a read in flight is cancelled with the chunk it holds, and
    /// the response body (and its connection) is let go now rather than when the guest
    /// drops its end.
    fn close(&mut self) -> Poll<wasmtime::Result<StreamResult>> {
        self.pending = None;
        self.body = None;
        Poll::Ready(Ok(StreamResult::Dropped))
    }
}

impl StreamProducer<HostState> for BodyProducer {
    type Item = u8;
    type Buffer = VecBuffer<u8>;

    fn poll_produce<'a>(
        self: Pin<&mut Self>,
        cx: &mut Context<'_>,
        mut store: StoreContextMut<'a, HostState>,
        mut destination: Destination<'a, Self::Item, Self::Buffer>,
        finish: bool,
    ) -> Poll<wasmtime::Result<StreamResult>> {
        let this = self.get_mut();
        // A cancelled read closes the stream: waiting for the chunk in flight would hold the
        // guest in its cancel, and handing it out later would resume a body the guest gave up.
        if finish {
            return this.close();
        }
        let Some(body) = this.body.as_ref() else {
            return Poll::Ready(Ok(StreamResult::Dropped));
        };
        if this.pending.is_none() {
            let max = match destination.remaining(&mut store) {
                Some(0) => return Poll::Ready(Ok(StreamResult::Completed)),
                Some(n) => n,
                None => 64 * 1024,
            };
            this.pending = Some(Self::start_read(body, max));
        }
        let pending = this.pending.as_mut().expect("read in flight");
        match Pin::new(&mut pending.rx).poll(cx) {
            Poll::Pending => Poll::Pending,
            Poll::Ready(chunk) => {
                let mut done = this.pending.take().expect("read in flight");
                done.guard.finished = true;
                drop(done);
                match chunk {
                    Ok(Some(bytes)) if !bytes.is_empty() => {
                        destination.set_buffer(bytes.into());
                        Poll::Ready(Ok(StreamResult::Completed))
                    }
                    Ok(Some(_)) => Poll::Ready(Ok(StreamResult::Completed)),
                    // The end of the body, or a failure already reported by the host.
                    _ => this.close(),
                }
            }
        }
    }
}
