//! Channel connectors: the linker with the WASI 0.3 host and `velquine:channel/host@0.1.0`,
//! and one run of a connector's `run` export. The functions that touch the daemon (events,
//! inbox, stop signal, log, HTTP) go through the channel vtable; the clock and sleeping are
//! answered here.
use std::ffi::c_void;
use std::path::PathBuf;
use std::sync::Arc;
use std::time::{Duration, SystemTime, UNIX_EPOCH};

use wasmtime::component::types::ComponentItem;
use wasmtime::component::{Accessor, ComponentType, Lift, Linker, Lower, ResourceTable};
use wasmtime::{Config, Engine, Store, StoreContextMut, StoreLimits, StoreLimitsBuilder};
use wasmtime_wasi::{FsPerms, WasiCtx, WasiCtxBuilder, WasiCtxView, WasiView};

use crate::ffi::*;
use crate::host::start_http;

const MAX_MEMORY_BYTES: usize = 256 * 1024 * 1024;
const MAX_INSTANCES: usize = 10_000;
/// How often a sleeping guest looks at its stop signal.
const STOP_POLL: Duration = Duration::from_millis(25);
/// The longest `sleep-ms`: about 100 years. A longer time is slept as this one; the clock
/// cannot hold an instant about 292 years ahead (adding one panicked).
const LONGEST_SLEEP_MS: u64 = 100 * 365 * 24 * 3600 * 1000;

/// When a sleep of `ms` milliseconds from `now` ends.
fn sleep_deadline(now: tokio::time::Instant, ms: u64) -> tokio::time::Instant {
    let wait = Duration::from_millis(ms.min(LONGEST_SLEEP_MS));
    now.checked_add(wait).unwrap_or(now + Duration::from_secs(365 * 24 * 3600))
}

pub type RecvTake = extern "C" fn(*mut c_void, VqStr, VqStr);

#[repr(C)]
#[derive(Clone, Copy)]
pub struct VqChannelVtable {
    /// `log`, `http_start`, `op_drop` and `host_ctx_drop` are used; the body functions are not.
    pub host: VqHostVtable,
    pub emit: Option<extern "C" fn(*mut c_void, VqStr, VqStr)>,
    /// Calls `take` with the oldest queued pair and answers 1, or answers 0.
    pub recv: Option<extern "C" fn(*mut c_void, RecvTake, *mut c_void) -> i32>,
    pub cancelled: Option<extern "C" fn(*mut c_void) -> i32>,
    /// Starts a connection; `done` gets (waiter, ok, id, error) exactly once.
    pub ws_open: Option<
        extern "C" fn(*mut c_void, VqStr, *const VqKv, usize, WsOpenDone, *mut c_void) -> *mut c_void,
    >,
    /// Queues a frame: answers 1, or 0 after calling `take` with the error text.
    pub ws_send: Option<extern "C" fn(*mut c_void, u64, VqStr, RecvTake, *mut c_void) -> i32>,
    /// Waits for a frame; `done` gets (waiter, status, text) exactly once: status 0 a frame,
    /// 1 none, 2 the error text.
    pub ws_recv: Option<extern "C" fn(*mut c_void, u64, u64, WsRecvDone, *mut c_void) -> *mut c_void>,
    pub ws_close: Option<extern "C" fn(*mut c_void, u64)>,
}

pub type WsOpenDone = extern "C" fn(*mut c_void, i32, u64, VqStr);
pub type WsRecvDone = extern "C" fn(*mut c_void, i32, VqStr);

/// A host operation in flight: released once, cancelled when its waiter goes away first.
struct HostOp {
    op: SendPtr,
    drop_fn: Option<extern "C" fn(*mut c_void, i32)>,
    finished: bool,
}

impl Drop for HostOp {
    fn drop(&mut self) {
        if let Some(f) = self.drop_fn {
            if !self.op.0.is_null() {
                f(self.op.0, if self.finished { 0 } else { 1 });
            }
        }
    }
}

type OpenResult = Result<u64, String>;
type RecvResult = Result<Option<String>, String>;

extern "C" fn ws_open_done(waiter: *mut c_void, ok: i32, id: u64, error: VqStr) {
    let _ = std::panic::catch_unwind(std::panic::AssertUnwindSafe(|| {
        if waiter.is_null() {
            return;
        }
        // SAFETY: made by Box::into_raw below and completed exactly once.
        let tx = unsafe { Box::from_raw(waiter as *mut tokio::sync::oneshot::Sender<OpenResult>) };
        let _ = tx.send(if ok != 0 { Ok(id) } else { Err(unsafe { error.string() }) });
    }));
}

extern "C" fn ws_recv_done(waiter: *mut c_void, status: i32, text: VqStr) {
    let _ = std::panic::catch_unwind(std::panic::AssertUnwindSafe(|| {
        if waiter.is_null() {
            return;
        }
        // SAFETY: made by Box::into_raw below and completed exactly once.
        let tx = unsafe { Box::from_raw(waiter as *mut tokio::sync::oneshot::Sender<RecvResult>) };
        let text = unsafe { text.string() };
        let _ = tx.send(match status {
            0 => Ok(Some(text)),
            1 => Ok(None),
            _ => Err(text),
        });
    }));
}

extern "C" fn take_text(out: *mut c_void, text: VqStr, _: VqStr) {
    // SAFETY: `out` is the Option handed over by the ws-send call below.
    let slot = unsafe { &mut *(out as *mut Option<String>) };
    *slot = Some(unsafe { text.string() });
}

#[repr(C)]
pub struct VqChannelRun {
    pub component_path: VqStr,
    pub config_json: VqStr,
    pub config_dir: VqStr,
    pub host_ctx: *mut c_void,
}

pub type ChannelDone = extern "C" fn(*mut c_void, i32, VqStr);

/// The daemon's state of one run; released once with the store.
pub struct ChannelHost {
    ptr: SendPtr,
    vt: VqChannelVtable,
}

impl Drop for ChannelHost {
    fn drop(&mut self) {
        if let Some(f) = self.vt.host.host_ctx_drop {
            if !self.ptr.0.is_null() {
                f(self.ptr.0);
            }
        }
    }
}

impl ChannelHost {
    fn cancelled(&self) -> bool {
        self.vt.cancelled.map(|f| f(self.ptr.0) != 0).unwrap_or(false)
    }
}

pub struct ChannelState {
    limits: StoreLimits,
    wasi: WasiCtx,
    table: ResourceTable,
    host: ChannelHost,
}

impl WasiView for ChannelState {
    fn ctx(&mut self) -> WasiCtxView<'_> {
        WasiCtxView { ctx: &mut self.wasi, table: &mut self.table }
    }
}

#[derive(ComponentType, Lift, Lower, Clone, Debug)]
#[component(record)]
pub struct ChannelHttpRequest {
    method: String,
    url: String,
    headers: Vec<(String, String)>,
    body: Option<String>,
}

#[derive(ComponentType, Lift, Lower, Clone, Debug)]
#[component(record)]
pub struct ChannelHttpResponse {
    status: u16,
    body: String,
}

pub struct ChannelRuntime {
    engine: Engine,
    linker: Linker<ChannelState>,
    vtable: VqChannelVtable,
}

fn host_of(store: &StoreContextMut<'_, ChannelState>) -> (SendPtr, VqChannelVtable) {
    let h = &store.data().host;
    (h.ptr, h.vt)
}

extern "C" fn take_pair(out: *mut c_void, name: VqStr, payload: VqStr) {
    // SAFETY: `out` is the Option the recv call below handed over; the strings live for the call.
    let slot = unsafe { &mut *(out as *mut Option<(String, String)>) };
    *slot = Some(unsafe { (name.string(), payload.string()) });
}

fn add_channel_interface(linker: &mut Linker<ChannelState>) -> wasmtime::Result<()> {
    let mut host = linker.instance("velquine:channel/host@0.1.0")?;
    host.func_wrap("emit", |store: StoreContextMut<'_, ChannelState>, (name, payload): (String, String)| {
        let (ctx, vt) = host_of(&store);
        if let Some(emit) = vt.emit {
            emit(ctx.0, VqStr::of(&name), VqStr::of(&payload));
        }
        Ok(())
    })?;
    host.func_wrap("recv", |store: StoreContextMut<'_, ChannelState>, (): ()| {
        let (ctx, vt) = host_of(&store);
        let mut slot: Option<(String, String)> = None;
        if let Some(recv) = vt.recv {
            recv(ctx.0, take_pair, &mut slot as *mut _ as *mut c_void);
        }
        Ok((slot,))
    })?;
    host.func_wrap("cancelled", |store: StoreContextMut<'_, ChannelState>, (): ()| {
        Ok((store.data().host.cancelled(),))
    })?;
    host.func_wrap_concurrent(
        "http-request",
        |accessor: &Accessor<ChannelState>, (request,): (ChannelHttpRequest,)| {
            Box::pin(async move {
                let (ctx, vt) = accessor.with(|mut access| {
                    let h = &access.get().host;
                    (h.ptr, h.vt)
                });
                let exchange = {
                    let headers: Vec<VqKv> = request
                        .headers
                        .iter()
                        .map(|(k, v)| VqKv { name: VqStr::of(k), value: VqStr::of(v) })
                        .collect();
                    let c_request = VqHttpRequest {
                        method: VqStr::of(&request.method),
                        url: VqStr::of(&request.url),
                        headers: headers.as_ptr(),
                        headers_len: headers.len(),
                        body_kind: if request.body.is_some() { BODY_TEXT } else { BODY_NONE },
                        body_text: request.body.as_deref().map(VqStr::of).unwrap_or(VqStr::empty()),
                        parts: std::ptr::null(),
                        parts_len: 0,
                        has_timeout: 0,
                        timeout_ms: 0,
                    };
                    start_http(ctx, vt.host, false, &c_request)
                };
                let reply = exchange.await;
                Ok((reply.map(|r| ChannelHttpResponse { status: r.status, body: r.body }),))
            })
        },
    )?;
    host.func_wrap_concurrent(
        "ws-open",
        |accessor: &Accessor<ChannelState>, (url, headers): (String, Vec<(String, String)>)| {
            Box::pin(async move {
                let (ctx, vt) = accessor.with(|mut access| {
                    let h = &access.get().host;
                    (h.ptr, h.vt)
                });
                let Some(open) = vt.ws_open else {
                    return Ok((Err::<u64, String>("websocket connections are not available".to_string()),));
                };
                let (tx, rx) = tokio::sync::oneshot::channel::<OpenResult>();
                let waiter = Box::into_raw(Box::new(tx)) as *mut c_void;
                let guard = {
                    let kvs: Vec<VqKv> =
                        headers.iter().map(|(k, v)| VqKv { name: VqStr::of(k), value: VqStr::of(v) }).collect();
                    let op = open(ctx.0, VqStr::of(&url), kvs.as_ptr(), kvs.len(), ws_open_done, waiter);
                    HostOp { op: SendPtr(op), drop_fn: vt.host.op_drop, finished: false }
                };
                let mut guard = guard;
                let result = rx.await.unwrap_or_else(|_| Err("websocket open was lost".to_string()));
                guard.finished = true;
                Ok((result,))
            })
        },
    )?;
    host.func_wrap_concurrent("ws-send", |accessor: &Accessor<ChannelState>, (id, frame): (u64, String)| {
        Box::pin(async move {
            let (ctx, vt) = accessor.with(|mut access| {
                let h = &access.get().host;
                (h.ptr, h.vt)
            });
            let mut error: Option<String> = None;
            let ok = match vt.ws_send {
                Some(send) => send(ctx.0, id, VqStr::of(&frame), take_text, &mut error as *mut _ as *mut c_void) != 0,
                None => false,
            };
            let result: Result<(), String> =
                if ok { Ok(()) } else { Err(error.unwrap_or_else(|| format!("unknown websocket handle {id}"))) };
            Ok((result,))
        })
    })?;
    host.func_wrap_concurrent("ws-recv", |accessor: &Accessor<ChannelState>, (id, timeout): (u64, u64)| {
        Box::pin(async move {
            let (ctx, vt) = accessor.with(|mut access| {
                let h = &access.get().host;
                (h.ptr, h.vt)
            });
            let Some(recv) = vt.ws_recv else {
                return Ok((Err::<Option<String>, String>(format!("unknown websocket handle {id}")),));
            };
            let (tx, rx) = tokio::sync::oneshot::channel::<RecvResult>();
            let waiter = Box::into_raw(Box::new(tx)) as *mut c_void;
            let op = recv(ctx.0, id, timeout, ws_recv_done, waiter);
            let mut guard = HostOp { op: SendPtr(op), drop_fn: vt.host.op_drop, finished: false };
            let result = rx.await.unwrap_or_else(|_| Err("websocket receive was lost".to_string()));
            guard.finished = true;
            Ok((result,))
        })
    })?;
    host.func_wrap("ws-close", |store: StoreContextMut<'_, ChannelState>, (id,): (u64,)| {
        let (ctx, vt) = host_of(&store);
        if let Some(close) = vt.ws_close {
            close(ctx.0, id);
        }
        Ok(())
    })?;
    host.func_wrap("now-ms", |_: StoreContextMut<'_, ChannelState>, (): ()| {
        let ms = SystemTime::now().duration_since(UNIX_EPOCH).map(|d| d.as_millis() as u64).unwrap_or(0);
        Ok((ms,))
    })?;
    host.func_wrap_concurrent("sleep-ms", |accessor: &Accessor<ChannelState>, (ms,): (u64,)| {
        Box::pin(async move {
            let (ctx, vt) = accessor.with(|mut access| {
                let h = &access.get().host;
                (h.ptr, h.vt)
            });
            let cancelled = move || {
                let host = ctx;
                vt.cancelled.map(|f| f(host.0) != 0).unwrap_or(false)
            };
            let deadline = sleep_deadline(tokio::time::Instant::now(), ms);
            while !cancelled() {
                let now = tokio::time::Instant::now();
                if now >= deadline {
                    break;
                }
                tokio::time::sleep((deadline - now).min(STOP_POLL)).await;
            }
            Ok(())
        })
    })?;
    host.func_wrap("log", |store: StoreContextMut<'_, ChannelState>, (level, message): (String, String)| {
        let (ctx, vt) = host_of(&store);
        if let Some(log) = vt.host.log {
            log(ctx.0, VqStr::of(&level), VqStr::of(&message));
        }
        Ok(())
    })?;
    Ok(())
}

impl ChannelRuntime {
    pub fn build(vtable: VqChannelVtable) -> Result<Arc<ChannelRuntime>, String> {
        crate::runtime::executor()?;
        let mut config = Config::new();
        config.wasm_component_model_async(true);
        // A connector that ignores its stop signal can still be ended by dropping its run.
        config.epoch_interruption(true);
        let engine = Engine::new(&config).map_err(|e| e.to_string())?;
        let mut linker = Linker::new(&engine);
        wasmtime_wasi::p3::add_to_linker(&mut linker).map_err(|e| format!("failed to link WASI P3: {e}"))?;
        add_channel_interface(&mut linker).map_err(|e| e.to_string())?;
        crate::runtime::watch_epoch(&engine);
        Ok(Arc::new(ChannelRuntime { engine, linker, vtable }))
    }
}

pub struct ChannelRunInput {
    component_path: PathBuf,
    config_json: String,
    config_dir: PathBuf,
    host: ChannelHost,
}

impl ChannelRunInput {
    /// # Safety
    /// `run` must be a valid record whose strings are readable.
    pub unsafe fn copy_from(run: &VqChannelRun, vt: VqChannelVtable) -> ChannelRunInput {
        ChannelRunInput {
            component_path: run.component_path.path(),
            config_json: run.config_json.string(),
            config_dir: run.config_dir.path(),
            host: ChannelHost { ptr: SendPtr(run.host_ctx), vt },
        }
    }
}

fn top_message(e: &wasmtime::Error) -> String {
    if let Some(trap) = e.downcast_ref::<wasmtime::Trap>() {
        return trap.to_string();
    }
    e.to_string()
}

/// Delivers the end of a run exactly once; dropped unfired (the run was aborted), it says so.
pub struct ChannelCompletion {
    done: ChannelDone,
    ctx: SendPtr,
    fired: bool,
}

impl ChannelCompletion {
    pub fn new(done: ChannelDone, ctx: *mut c_void) -> Self {
        ChannelCompletion { done, ctx: SendPtr(ctx), fired: false }
    }
    pub fn fire(mut self, result: Result<(), String>) {
        self.fired = true;
        match result {
            Ok(()) => (self.done)(self.ctx.0, 1, VqStr::empty()),
            Err(message) => (self.done)(self.ctx.0, 0, VqStr::of(&message)),
        }
    }
}

impl Drop for ChannelCompletion {
    fn drop(&mut self) {
        if !self.fired {
            self.fired = true;
            let message = if std::thread::panicking() { "channel run panicked" } else { "channel run was aborted" };
            (self.done)(self.ctx.0, 0, VqStr::of(message));
        }
    }
}

async fn run_inner(rt: Arc<ChannelRuntime>, input: ChannelRunInput) -> Result<(), String> {
    let engine = rt.engine.clone();
    let path = input.component_path.clone();
    let display = path.display().to_string();
    let component = match tokio::task::spawn_blocking(move || crate::runtime::compile_component(&engine, &path)).await {
        Ok(Ok(component)) => component,
        Ok(Err(e)) => return Err(format!("failed to load channel component {display}: {e}")),
        Err(e) => return Err(format!("channel load task panicked: {e}")),
    };
    let mut wasi = WasiCtxBuilder::new();
    std::fs::create_dir_all(&input.config_dir)
        .map_err(|e| format!("failed to create {}: {}", input.config_dir.display(), e))?;
    wasi.preopened_dir(&input.config_dir, "/config", FsPerms::ReadWrite)
        .map_err(|e| format!("failed to preopen {}: {}", input.config_dir.display(), e))?;
    let state = ChannelState {
        limits: StoreLimitsBuilder::new()
            .memory_size(MAX_MEMORY_BYTES)
            .instances(MAX_INSTANCES)
            .tables(MAX_INSTANCES)
            .memories(MAX_INSTANCES)
            .trap_on_grow_failure(false)
            .build(),
        wasi: wasi.build(),
        table: ResourceTable::new(),
        host: input.host,
    };
    let mut store = Store::new(&rt.engine, state);
    store.limiter(|state| &mut state.limits);
    store.epoch_deadline_async_yield_and_update(1);

    let pre = rt
        .linker
        .instantiate_pre(&component)
        .map_err(|e| format!("failed to instantiate channel component: {}", top_message(&e)))?;
    match component.get_export(None, "run") {
        None => return Err("failed to instantiate channel component: no export `run` found".to_string()),
        Some((ComponentItem::ComponentFunc(_), _)) => {}
        Some(_) => return Err("failed to instantiate channel component: export `run` is not a function".to_string()),
    }
    let store_ref = &mut store;
    let instance = pre
        .instantiate_async(&mut *store_ref)
        .await
        .map_err(|e| format!("failed to instantiate channel component: {}", top_message(&e)))?;
    let run = instance
        .get_func(&mut *store_ref, "run")
        .ok_or_else(|| "failed to instantiate channel component: no export `run` found".to_string())?
        .typed::<(String,), (Result<(), String>,)>(&*store_ref)
        .map_err(|_| "failed to instantiate channel component: type-checking export func `run`".to_string())?;
    let config = input.config_json.clone();
    let looped = store
        .run_concurrent(async |accessor| run.call_concurrent(accessor, (config,)).await)
        .await;
    drop(store);
    match looped {
        Ok(Ok((Ok(()),))) => Ok(()),
        Ok(Ok((Err(text),))) => Err(format!("channel returned error: {text}")),
        Ok(Err(e)) => Err(format!("channel trapped: {}", top_message(&e))),
        Err(e) => Err(format!("channel concurrent error: {}", top_message(&e))),
    }
}

pub async fn run_channel(rt: Arc<ChannelRuntime>, input: ChannelRunInput, completion: ChannelCompletion) {
    let result = run_inner(rt, input).await;
    completion.fire(result);
}

pub fn vtable_of(rt: &ChannelRuntime) -> VqChannelVtable {
    rt.vtable
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn a_sleep_of_any_length_has_a_deadline_ahead() {
        let now = tokio::time::Instant::now();
        assert_eq!(sleep_deadline(now, 0), now);
        assert_eq!(sleep_deadline(now, 1500), now + Duration::from_millis(1500));
        for ms in [LONGEST_SLEEP_MS, LONGEST_SLEEP_MS + 1, u64::MAX / 1_000_000 + 1, u64::MAX] {
            assert!(sleep_deadline(now, ms) >= now + Duration::from_secs(365 * 24 * 3600), "{ms}");
        }
    }
}
