//! One plugin call: store, instantiation, then `name` and `invoke`, or `invoke-stream` with
//! its frames handed to the daemon under credit-based back-pressure.
use std::collections::BTreeMap;
use std::ffi::c_void;
use std::future::Future;
use std::path::{Path, PathBuf};
use std::pin::Pin;
use std::sync::atomic::{AtomicBool, AtomicU8, Ordering};
use std::sync::Arc;
use std::task::{Context, Poll};

use tokio::sync::{oneshot, AcquireError, OwnedSemaphorePermit, Semaphore};
use wasmtime::component::types::ComponentItem;
use wasmtime::component::{ResourceTable, Source, StreamConsumer, StreamReader, StreamResult, TypedFunc};
use wasmtime::{AsContextMut, Store, StoreContextMut, StoreLimitsBuilder};
use wasmtime_wasi::{FsPerms, WasiCtxBuilder};

use crate::ffi::*;
use crate::host::{HostCtx, HostState};
use crate::runtime::{Loaded, PluginRuntime};

/// Room of the frame channel: frames the reader has not taken yet.
pub const FRAME_CREDITS: usize = 16;
pub(crate) const MAX_MEMORY_BYTES: usize = 256 * 1024 * 1024;
const MAX_INSTANCES: usize = 10_000;
/// How long making an instance ahead may take.
const SPARE_TIME_LIMIT: std::time::Duration = std::time::Duration::from_secs(5);

pub struct Invocation {
    pub component_path: PathBuf,
    pub input: String,
    pub env: Vec<(String, String)>,
    pub writable_dir: Option<PathBuf>,
    pub ro_dirs: Vec<(String, PathBuf)>,
    pub host: HostCtx,
}

impl Invocation {
    /// Copies everything out of the caller's record.
    ///
    /// # Safety
    /// `inv` must be a valid record whose strings and arrays are readable.
    pub unsafe fn copy_from(inv: &VqInvocation, vt: VqHostVtable) -> Invocation {
        let host = HostCtx::new(inv.host_ctx, vt);
        Invocation {
            component_path: inv.component_path.path(),
            input: inv.input.string(),
            env: slice(inv.env, inv.env_len).iter().map(|kv| (kv.name.string(), kv.value.string())).collect(),
            writable_dir: if inv.has_writable_dir != 0 { Some(inv.writable_dir.path()) } else { None },
            ro_dirs: slice(inv.ro_dirs, inv.ro_dirs_len)
                .iter()
                .map(|d| (d.guest_path.string(), d.host_path.path()))
                .collect(),
            host,
        }
    }
}

type Failure = (i32, String);

/// The message of an error as the daemon reports it: a trap by its own description, anything
/// else by its top-level message.
pub(crate) fn top_message(e: &wasmtime::Error) -> String {
    if let Some(trap) = e.downcast_ref::<wasmtime::Trap>() {
        return trap.to_string();
    }
    // Every slot of the instance pool taken: a call can succeed again once others end.
    if let Some(limit) = e.downcast_ref::<wasmtime::PoolConcurrencyLimitError>() {
        return format!("[UNAVAILABLE] too many plugin instances at once: {limit}");
    }
    e.to_string()
}

struct Bound {
    name: TypedFunc<(), (String,)>,
    invoke: TypedFunc<(String,), (String,)>,
    invoke_stream: TypedFunc<(String,), (StreamReader<String>,)>,
}

/// What a call's store is built from besides its host context. A store made ahead for a
/// component serves only a call that would have built the same one.
#[derive(Clone, PartialEq, Eq)]
pub struct StoreShape {
    env: Vec<(String, String)>,
    writable_dir: Option<PathBuf>,
    ro_dirs: Vec<(String, PathBuf)>,
}

impl StoreShape {
    fn of(inv: &mut Invocation) -> StoreShape {
        StoreShape {
            env: std::mem::take(&mut inv.env),
            writable_dir: inv.writable_dir.take(),
            ro_dirs: std::mem::take(&mut inv.ro_dirs),
        }
    }
}

/// Which folder a path names (device and inode); none when it names no folder.
type FolderId = Option<(u64, u64)>;

fn folder_id(path: &Path) -> FolderId {
    use std::os::unix::fs::MetadataExt;
    std::fs::metadata(path).ok().filter(|m| m.is_dir()).map(|m| (m.dev(), m.ino()))
}

/// The folders a store of `shape` preopens, the writable one first. A store holds a handle on
/// each folder it preopened, not its path: once a folder is removed and made again under the
/// same path, a store made before would show the guest the removed one.
fn folder_ids(shape: &StoreShape) -> Vec<FolderId> {
    let writable = shape.writable_dir.iter().map(|dir| folder_id(dir));
    writable.chain(shape.ro_dirs.iter().map(|(_, host)| folder_id(host))).collect()
}

/// An instance made ahead, off the path of any call, once a call of its component ended: the
/// next call with the same store shape and component version takes it instead of building a
/// store and instantiating (a few hundred microseconds), while the folders at the shape's
/// paths are still the ones it preopened. A spare serves one call only: taking it removes it,
/// and the next one is made after that call ends.
pub struct Spare {
    shape: StoreShape,
    folders: Vec<FolderId>,
    len: u64,
    modified: Option<std::time::SystemTime>,
    store: Store<HostState>,
    bound: Bound,
}

fn create_store(
    rt: &PluginRuntime,
    shape: &StoreShape,
    host: HostCtx,
    live: Option<crate::runtime::LiveStore>,
) -> Result<Store<HostState>, String> {
    let mut wasi = WasiCtxBuilder::new();
    wasi.inherit_stdout().inherit_stderr();
    for (name, value) in &shape.env {
        wasi.env(name, value);
    }
    if let Some(dir) = &shape.writable_dir {
        std::fs::create_dir_all(dir).map_err(|e| {
            format!("[FAILED_PRECONDITION] plugin writable dir {} is not usable: {}", dir.display(), e)
        })?;
        wasi.initial_cwd(".");
        wasi.preopened_dir(dir, ".", FsPerms::ReadWrite).map_err(|e| {
            format!("[FAILED_PRECONDITION] failed to preopen writable dir {}: {}", dir.display(), e)
        })?;
    }
    for (guest, host) in &shape.ro_dirs {
        if !host.is_dir() {
            continue;
        }
        wasi.preopened_dir(host, guest, FsPerms::ReadOnly).map_err(|e| {
            format!("[FAILED_PRECONDITION] failed to preopen read-only dir {} as {}: {}", host.display(), guest, e)
        })?;
    }
    let state = HostState {
        limits: StoreLimitsBuilder::new()
            .memory_size(MAX_MEMORY_BYTES)
            .instances(MAX_INSTANCES)
            .tables(MAX_INSTANCES)
            .memories(MAX_INSTANCES)
            .trap_on_grow_failure(false)
            .build(),
        wasi: wasi.build(),
        table: ResourceTable::new(),
        env: shape.env.iter().cloned().collect::<BTreeMap<_, _>>(),
        host,
        _live: live,
    };
    let mut store = Store::new(&rt.engine, state);
    store.limiter(|state| &mut state.limits);
    store.epoch_deadline_async_yield_and_update(1);
    Ok(store)
}

/// Why an instance was not made; `pool_full` when the instance pool had no slot left for it.
struct NotMade {
    message: String,
    pool_full: bool,
}

impl From<String> for NotMade {
    fn from(message: String) -> Self {
        NotMade { message, pool_full: false }
    }
}

async fn instantiate(store: &mut Store<HostState>, loaded: &Loaded) -> Result<Bound, NotMade> {
    let pre = loaded.pre.as_ref().map_err(|m| m.clone())?;
    let component = &loaded.component;
    for export in ["invoke", "invoke-stream", "name"] {
        match component.get_export(None, export) {
            None => return Err(format!("no export `{export}` found").into()),
            Some((ComponentItem::ComponentFunc(_), _)) => {}
            Some(_) => return Err(format!("export `{export}` is not a function").into()),
        }
    }
    let instance = pre.instantiate_async(&mut *store).await.map_err(|e| NotMade {
        message: top_message(&e),
        pool_full: e.is::<wasmtime::PoolConcurrencyLimitError>(),
    })?;
    let func = |store: &mut Store<HostState>, export: &str| {
        instance.get_func(&mut *store, export).ok_or_else(|| format!("no export `{export}` found"))
    };
    let type_error = |export: &str| format!("type-checking export func `{export}`");
    let invoke = func(store, "invoke")?.typed::<(String,), (String,)>(&*store).map_err(|_| type_error("invoke"))?;
    let invoke_stream = func(store, "invoke-stream")?
        .typed::<(String,), (StreamReader<String>,)>(&*store)
        .map_err(|_| type_error("invoke-stream"))?;
    let name = func(store, "name")?.typed::<(), (String,)>(&*store).map_err(|_| type_error("name"))?;
    Ok(Bound { name, invoke, invoke_stream })
}

/// What makes the next spare of a component once a call of it ends.
pub struct Refill {
    path: PathBuf,
    shape: StoreShape,
    loaded: Loaded,
    generation: u64,
}

impl Refill {
    /// Makes the spare on the executor, unless one is kept already.
    fn start(self, rt: Arc<PluginRuntime>) {
        if rt.has_spare(&self.path) {
            return;
        }
        if let Ok(exec) = crate::runtime::executor() {
            exec.spawn(async move {
                // Making a store creates its writable folder: one gone meanwhile (the extension
                // removed) is not made again for a call that may never come.
                if !self.shape.writable_dir.as_ref().map_or(true, |dir| dir.is_dir()) {
                    return;
                }
                // The folders are read before and after the store opens them: one replaced
                // meanwhile leaves the two apart, and such a spare is not kept.
                let folders = folder_ids(&self.shape);
                let host = HostCtx::new(std::ptr::null_mut(), rt.vtable);
                let Ok(mut store) = create_store(&rt, &self.shape, host, None) else { return };
                // A start-up that never ends is given up: dropping it stops the guest.
                let made = tokio::time::timeout(SPARE_TIME_LIMIT, instantiate(&mut store, &self.loaded)).await;
                let Ok(Ok(bound)) = made else { return };
                if folder_ids(&self.shape) != folders {
                    return;
                }
                let (len, modified) = (self.loaded.len, self.loaded.modified);
                let spare = Spare { shape: self.shape, folders, len, modified, store, bound };
                rt.keep_spare(&self.path, self.generation, spare);
            });
        }
    }
}

/// Component, store and instance (the spare when it fits); the store is built only once the
/// component loaded.
async fn prepare(rt: &Arc<PluginRuntime>, mut inv: Invocation) -> Result<(Store<HostState>, Bound, Refill), Failure> {
    // A component compiled before needs no hop to a blocking thread; compiling one does.
    let loaded = match rt.cached_component(&inv.component_path) {
        Some(loaded) => loaded,
        None => {
            let loader = rt.clone();
            let path = inv.component_path.clone();
            match tokio::task::spawn_blocking(move || loader.load_component_blocking(&path)).await {
                Ok(loaded) => loaded.map_err(|m| (STATUS_ERROR, m))?,
                Err(e) => return Err((STATUS_ERROR, format!("component load task failed: {e}"))),
            }
        }
    };
    let generation = rt.spare_generation();
    let shape = StoreShape::of(&mut inv);
    if let Some(spare) = rt.take_spare(&inv.component_path) {
        // A folder removed since the spare was made (and perhaps made again, as the caller does
        // with the writable one) is another folder now: a new store opens what is there.
        let same = spare.shape == shape && spare.len == loaded.len && spare.modified == loaded.modified;
        if same && spare.folders == folder_ids(&shape) {
            let Spare { mut store, bound, .. } = spare;
            let state = store.data_mut();
            state.host = inv.host;
            state._live = Some(crate::runtime::LiveStore::new(&rt.live_stores));
            // Its epoch deadline counts from now, not from when it was made.
            store.epoch_deadline_async_yield_and_update(1);
            let refill = Refill { path: inv.component_path, shape, loaded, generation };
            return Ok((store, bound, refill));
        }
    }
    let live = Some(crate::runtime::LiveStore::new(&rt.live_stores));
    let mut store = create_store(rt, &shape, inv.host, live).map_err(|m| (STATUS_ERROR_MASKED, m))?;
    let mut made = instantiate(&mut store, &loaded).await;
    // Instances made ahead must not be what keeps a call from running: with the pool full they
    // go, and the call tries again in a store of its own with the slots they held.
    if made.as_ref().is_err_and(|e| e.pool_full) && rt.spare_count() > 0 {
        rt.release_spares();
        let HostState { host, _live: live, .. } = store.into_data();
        store = create_store(rt, &shape, host, live).map_err(|m| (STATUS_ERROR_MASKED, m))?;
        made = instantiate(&mut store, &loaded).await;
    }
    let bound = made
        .map_err(|e| (STATUS_ERROR_MASKED, format!("failed to instantiate plugin component: {}", e.message)))?;
    Ok((store, bound, Refill { path: inv.component_path, shape, loaded, generation }))
}

// The export whose call is in progress: a trap surfaces from the event loop, and belongs to it.
const IN_NONE: u8 = 0;
const IN_NAME: u8 = 1;
const IN_INVOKE: u8 = 2;
const IN_INVOKE_STREAM: u8 = 3;

fn export_failure(which: u8, message: &str) -> String {
    match which {
        IN_NAME => format!("failed to call plugin export `name`: {message}"),
        IN_INVOKE => format!("failed to call plugin export `invoke`: {message}"),
        IN_INVOKE_STREAM => format!("failed to call plugin export `invoke-stream`: {message}"),
        _ => format!("plugin concurrent execution failed: {message}"),
    }
}

/// Delivers the completion of `vq_invoke` exactly once; dropped unfired (the call was
/// stopped, or it panicked), it reports that.
pub struct InvokeCompletion {
    done: InvokeDone,
    ctx: SendPtr,
    fired: bool,
}

impl InvokeCompletion {
    pub fn new(done: InvokeDone, ctx: *mut c_void) -> Self {
        InvokeCompletion { done, ctx: SendPtr(ctx), fired: false }
    }
    pub fn fire(mut self, status: i32, name: &str, text: &str) {
        self.fired = true;
        (self.done)(self.ctx.0, status, VqStr::of(name), VqStr::of(text));
    }
}

impl Drop for InvokeCompletion {
    fn drop(&mut self) {
        if self.fired {
            return;
        }
        self.fired = true;
        if std::thread::panicking() {
            (self.done)(self.ctx.0, STATUS_ERROR, VqStr::empty(), VqStr::of("plugin call panicked"));
        } else {
            (self.done)(self.ctx.0, STATUS_CANCELLED, VqStr::empty(), VqStr::of("plugin call was cancelled"));
        }
    }
}

pub async fn run_invoke(rt: Arc<PluginRuntime>, mut inv: Invocation, completion: InvokeCompletion) {
    let input = std::mem::take(&mut inv.input);
    let (mut store, bound, refill) = match prepare(&rt, inv).await {
        Ok(prepared) => prepared,
        Err((status, message)) => return completion.fire(status, "", &message),
    };
    let in_progress = AtomicU8::new(IN_NONE);
    let looped = store
        .run_concurrent(async |accessor| -> Result<(String, String), String> {
            in_progress.store(IN_NAME, Ordering::SeqCst);
            let (name,) = bound
                .name
                .call_concurrent(accessor, ())
                .await
                .map_err(|e| export_failure(IN_NAME, &top_message(&e)))?;
            in_progress.store(IN_INVOKE, Ordering::SeqCst);
            let (output,) = bound
                .invoke
                .call_concurrent(accessor, (input,))
                .await
                .map_err(|e| export_failure(IN_INVOKE, &top_message(&e)))?;
            in_progress.store(IN_NONE, Ordering::SeqCst);
            Ok((name, output))
        })
        .await;
    drop(store);
    refill.start(rt);
    match looped {
        Ok(Ok((name, output))) => completion.fire(STATUS_OK, &name, &output),
        Ok(Err(message)) => completion.fire(STATUS_ERROR_MASKED, "", &message),
        Err(e) => {
            let message = export_failure(in_progress.load(Ordering::SeqCst), &top_message(&e));
            completion.fire(STATUS_ERROR_MASKED, "", &message)
        }
    }
}

/// The event sink of one `vq_invoke_stream` call, shared by the call's task and its frame
/// consumer. The final event goes out when the last holder lets go, so no frame can follow it.
pub struct StreamSink {
    events: StreamEvent,
    ctx: SendPtr,
    started: AtomicBool,
    start_failed: AtomicBool,
}

impl StreamSink {
    pub fn new(events: StreamEvent, ctx: *mut c_void) -> Self {
        StreamSink { events, ctx: SendPtr(ctx), started: AtomicBool::new(false), start_failed: AtomicBool::new(false) }
    }
    fn emit(&self, kind: i32, status: i32, text: &str) {
        (self.events)(self.ctx.0, kind, status, VqStr::of(text));
    }
    fn started(&self) {
        self.started.store(true, Ordering::SeqCst);
        self.emit(STREAM_STARTED, STATUS_OK, "");
    }
    fn start_failed(&self, status: i32, message: &str) {
        self.start_failed.store(true, Ordering::SeqCst);
        self.emit(STREAM_START_FAILED, status, message);
    }
}

impl Drop for StreamSink {
    fn drop(&mut self) {
        if self.start_failed.load(Ordering::SeqCst) {
            return;
        }
        if self.started.load(Ordering::SeqCst) {
            self.emit(STREAM_END, STATUS_OK, "");
        } else if std::thread::panicking() {
            self.emit(STREAM_START_FAILED, STATUS_ERROR, "plugin call panicked");
        } else {
            self.emit(STREAM_START_FAILED, STATUS_CANCELLED, "plugin call was cancelled");
        }
    }
}

type PermitFuture = Pin<Box<dyn Future<Output = Result<OwnedSemaphorePermit, AcquireError>> + Send>>;

/// Reads the guest's `stream<string>` one string at a time, each only once the reader has
/// room for it (reserve, then take).
struct FrameConsumer {
    sink: Arc<StreamSink>,
    credits: Arc<Semaphore>,
    acquiring: Option<PermitFuture>,
    permit: Option<OwnedSemaphorePermit>,
    finished: Option<oneshot::Sender<()>>,
}

impl Drop for FrameConsumer {
    fn drop(&mut self) {
        if let Some(tx) = self.finished.take() {
            let _ = tx.send(());
        }
    }
}

impl StreamConsumer<HostState> for FrameConsumer {
    type Item = String;

    fn poll_consume(
        self: Pin<&mut Self>,
        cx: &mut Context<'_>,
        mut store: StoreContextMut<'_, HostState>,
        mut source: Source<'_, Self::Item>,
        finish: bool,
    ) -> Poll<wasmtime::Result<StreamResult>> {
        let this = self.get_mut();
        if this.permit.is_none() {
            let credits = this.credits.clone();
            let acquiring = this.acquiring.get_or_insert_with(|| Box::pin(credits.acquire_owned()));
            match acquiring.as_mut().poll(cx) {
                Poll::Pending if finish => {
                    this.acquiring = None;
                    return Poll::Ready(Ok(StreamResult::Cancelled));
                }
                Poll::Pending => return Poll::Pending,
                Poll::Ready(Ok(permit)) => {
                    this.acquiring = None;
                    this.permit = Some(permit);
                }
                Poll::Ready(Err(_)) => return Poll::Ready(Ok(StreamResult::Dropped)),
            }
        }
        if source.remaining(&mut store) == 0 {
            return Poll::Ready(Ok(StreamResult::Completed));
        }
        let mut item: Option<String> = None;
        source.read(&mut store, &mut item)?;
        if let Some(frame) = item {
            if let Some(permit) = this.permit.take() {
                // The reader gives the credit back when it takes the frame.
                permit.forget();
            }
            this.sink.emit(STREAM_FRAME, STATUS_OK, &frame);
        }
        Poll::Ready(Ok(StreamResult::Completed))
    }
}

pub async fn run_invoke_stream(
    rt: Arc<PluginRuntime>,
    mut inv: Invocation,
    sink: Arc<StreamSink>,
    credits: Arc<Semaphore>,
) {
    let input = std::mem::take(&mut inv.input);
    let (mut store, bound, refill) = match prepare(&rt, inv).await {
        Ok(prepared) => prepared,
        Err((status, message)) => return sink.start_failed(status, &message),
    };
    sink.started();
    let in_progress = AtomicU8::new(IN_INVOKE_STREAM);
    let consumer_sink = sink.clone();
    let consumer_credits = credits.clone();
    let looped = store
        .run_concurrent(async |accessor| -> Result<(), Failure> {
            let (frames,) = bound.invoke_stream.call_concurrent(accessor, (input,)).await.map_err(|e| {
                (STATUS_ERROR_MASKED, export_failure(IN_INVOKE_STREAM, &top_message(&e)))
            })?;
            in_progress.store(IN_NONE, Ordering::SeqCst);
            let (finished_tx, finished_rx) = oneshot::channel();
            let consumer = FrameConsumer {
                sink: consumer_sink,
                credits: consumer_credits,
                acquiring: None,
                permit: None,
                finished: Some(finished_tx),
            };
            accessor
                .with(|mut access| frames.pipe(access.as_context_mut(), consumer))
                .map_err(|e| (STATUS_ERROR, format!("failed to attach `invoke-stream` frame consumer: {e}")))?;
            let _ = finished_rx.await;
            Ok(())
        })
        .await;
    drop(store);
    refill.start(rt);
    let failure = match looped {
        Ok(Ok(())) => None,
        Ok(Err(failure)) => Some(failure),
        Err(e) => Some((STATUS_ERROR_MASKED, export_failure(in_progress.load(Ordering::SeqCst), &top_message(&e)))),
    };
    if let Some((status, message)) = failure {
        if let Ok(permit) = credits.acquire_owned().await {
            permit.forget();
            sink.emit(STREAM_ERROR, status, &message);
        }
    }
}
