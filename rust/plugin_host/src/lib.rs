//! The WebAssembly plugin host of the daemon: the engine, the linker with the WASI 0.3 host
//! and the plugin host interface, the compiled-component cache, and plugin calls, behind the
//! C boundary of `include/vq_plugin_host.h`. Every exported function catches panics.
mod calls;
mod channel;
mod ffi;
mod host;
mod runtime;

use std::ffi::c_void;
use std::future::Future;
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::sync::atomic::{AtomicBool, Ordering};
use std::sync::Arc;
use std::task::{Context, Poll, Wake, Waker};
use std::time::{Duration, Instant};

use tokio::sync::Semaphore;

use calls::{Invocation, InvokeCompletion, StreamSink, FRAME_CREDITS};
use ffi::*;
use runtime::{executor, PluginRuntime};

pub struct VqRuntime {
    inner: Arc<PluginRuntime>,
}

pub struct VqCall {
    task: Option<tokio::task::AbortHandle>,
    credits: Option<Arc<Semaphore>>,
}

const RUNTIME_VERSION: &str = "wasmtime 48.0.11";

#[no_mangle]
pub extern "C" fn vq_component_runtime_version() -> VqStr {
    VqStr::of(RUNTIME_VERSION)
}

#[no_mangle]
pub extern "C" fn vq_runtime_new(
    vtable: *const VqHostVtable,
    on_error: Option<extern "C" fn(*mut c_void, VqStr)>,
    ctx: *mut c_void,
) -> *mut VqRuntime {
    let built = catch_unwind(AssertUnwindSafe(|| {
        if vtable.is_null() {
            return Err("no host functions given".to_string());
        }
        // SAFETY: the caller passes a valid table; it is copied.
        let vt = unsafe { *vtable };
        PluginRuntime::build(vt)
    }))
    .unwrap_or_else(|_| Err("plugin runtime build panicked".to_string()));
    match built {
        Ok(inner) => Box::into_raw(Box::new(VqRuntime { inner })),
        Err(message) => {
            if let Some(report) = on_error {
                report(ctx, VqStr::of(&message));
            }
            std::ptr::null_mut()
        }
    }
}

#[no_mangle]
pub extern "C" fn vq_runtime_free(runtime: *mut VqRuntime) {
    if runtime.is_null() {
        return;
    }
    let _ = catch_unwind(AssertUnwindSafe(|| {
        // SAFETY: made by vq_runtime_new; calls in flight keep their own reference.
        drop(unsafe { Box::from_raw(runtime) });
    }));
}

#[no_mangle]
pub extern "C" fn vq_runtime_compiled_count(runtime: *const VqRuntime) -> u64 {
    if runtime.is_null() {
        return 0;
    }
    // SAFETY: a live runtime handle.
    catch_unwind(AssertUnwindSafe(|| unsafe { &*runtime }.inner.compiled_count())).unwrap_or(0)
}

#[no_mangle]
pub extern "C" fn vq_runtime_live_stores(runtime: *const VqRuntime) -> u64 {
    if runtime.is_null() {
        return 0;
    }
    // SAFETY: a live runtime handle.
    catch_unwind(AssertUnwindSafe(|| unsafe { &*runtime }.inner.live_store_count())).unwrap_or(0)
}

#[no_mangle]
pub extern "C" fn vq_runtime_spare_count(runtime: *const VqRuntime) -> u64 {
    if runtime.is_null() {
        return 0;
    }
    // SAFETY: a live runtime handle.
    catch_unwind(AssertUnwindSafe(|| unsafe { &*runtime }.inner.spare_count())).unwrap_or(0)
}

#[no_mangle]
pub extern "C" fn vq_runtime_release_spares(runtime: *mut VqRuntime) {
    if runtime.is_null() {
        return;
    }
    // SAFETY: a live runtime handle.
    let _ = catch_unwind(AssertUnwindSafe(|| unsafe { &*runtime }.inner.release_spares()));
}

/// Runs a call on the calling thread until it first waits, and only then hands it to the
/// executor: a guest whose first act is a host request (a driver sending its model request)
/// has that request on its way without waiting for an executor thread to wake up. A call that
/// wakes itself while polled (the guest's event loop going on with a task it spawned) is polled
/// again here rather than handed over, as long as it has run here less than `HERE_LIMIT`; past
/// that, and at its first real wait, the executor takes it, which polls it again at once, so a
/// wake-up missed meanwhile is not lost. A guest that computes long yields at the next epoch
/// tick and goes on there.
fn start_here<F>(exec: &tokio::runtime::Runtime, call: F) -> Option<tokio::task::AbortHandle>
where
    F: Future<Output = ()> + Send + 'static,
{
    let _entered = exec.enter();
    let mut call = Box::pin(call);
    let woken = Arc::new(SelfWake(AtomicBool::new(false)));
    let waker = Waker::from(woken.clone());
    let mut cx = Context::from_waker(&waker);
    let started = Instant::now();
    loop {
        match call.as_mut().poll(&mut cx) {
            Poll::Ready(()) => return None,
            Poll::Pending if woken.0.swap(false, Ordering::AcqRel) && started.elapsed() < HERE_LIMIT => continue,
            Poll::Pending => return Some(exec.spawn(call).abort_handle()),
        }
    }
}

/// How long a call may run on the thread that made it before the executor takes it.
const HERE_LIMIT: Duration = Duration::from_millis(3);

/// Notes that a call woke itself while it was polled on the calling thread.
struct SelfWake(AtomicBool);

impl Wake for SelfWake {
    fn wake(self: Arc<Self>) {
        self.0.store(true, Ordering::Release);
    }
    fn wake_by_ref(self: &Arc<Self>) {
        self.0.store(true, Ordering::Release);
    }
}

#[no_mangle]
pub extern "C" fn vq_invoke(
    runtime: *mut VqRuntime,
    invocation: *const VqInvocation,
    done: InvokeDone,
    ctx: *mut c_void,
) -> *mut VqCall {
    let completion = InvokeCompletion::new(done, ctx);
    catch_unwind(AssertUnwindSafe(move || {
        if runtime.is_null() || invocation.is_null() {
            completion.fire(STATUS_ERROR, "", "no plugin runtime");
            return std::ptr::null_mut();
        }
        // SAFETY: live handles; everything is copied out before returning.
        let rt = unsafe { &*runtime }.inner.clone();
        let inv = unsafe { Invocation::copy_from(&*invocation, rt.vtable) };
        let exec = match executor() {
            Ok(exec) => exec,
            Err(message) => {
                completion.fire(STATUS_ERROR, "", &message);
                return std::ptr::null_mut();
            }
        };
        let task = start_here(exec, calls::run_invoke(rt, inv, completion));
        Box::into_raw(Box::new(VqCall { task, credits: None }))
    }))
    .unwrap_or(std::ptr::null_mut())
}

#[no_mangle]
pub extern "C" fn vq_invoke_stream(
    runtime: *mut VqRuntime,
    invocation: *const VqInvocation,
    events: StreamEvent,
    ctx: *mut c_void,
) -> *mut VqCall {
    let sink = Arc::new(StreamSink::new(events, ctx));
    catch_unwind(AssertUnwindSafe(move || {
        if runtime.is_null() || invocation.is_null() {
            return std::ptr::null_mut();
        }
        // SAFETY: live handles; everything is copied out before returning.
        let rt = unsafe { &*runtime }.inner.clone();
        let inv = unsafe { Invocation::copy_from(&*invocation, rt.vtable) };
        let exec = match executor() {
            Ok(exec) => exec,
            Err(_) => return std::ptr::null_mut(),
        };
        let credits = Arc::new(Semaphore::new(FRAME_CREDITS));
        let task = start_here(exec, calls::run_invoke_stream(rt, inv, sink, credits.clone()));
        Box::into_raw(Box::new(VqCall { task, credits: Some(credits) }))
    }))
    .unwrap_or(std::ptr::null_mut())
}

#[no_mangle]
pub extern "C" fn vq_call_grant(call: *mut VqCall, credits: usize) {
    if call.is_null() {
        return;
    }
    let _ = catch_unwind(AssertUnwindSafe(|| {
        // SAFETY: a live call handle.
        if let Some(semaphore) = &unsafe { &*call }.credits {
            semaphore.add_permits(credits);
        }
    }));
}

#[no_mangle]
pub extern "C" fn vq_call_release(call: *mut VqCall) {
    if call.is_null() {
        return;
    }
    let _ = catch_unwind(AssertUnwindSafe(|| {
        // SAFETY: made by vq_invoke or vq_invoke_stream, released once.
        let call = unsafe { Box::from_raw(call) };
        if let Some(task) = &call.task {
            task.abort();
        }
        if let Some(semaphore) = &call.credits {
            semaphore.close();
        }
    }));
}

pub struct VqChannelRuntime {
    inner: Arc<channel::ChannelRuntime>,
}

#[no_mangle]
pub extern "C" fn vq_channel_runtime_new(
    vtable: *const channel::VqChannelVtable,
    on_error: Option<extern "C" fn(*mut c_void, VqStr)>,
    ctx: *mut c_void,
) -> *mut VqChannelRuntime {
    let built = catch_unwind(AssertUnwindSafe(|| {
        if vtable.is_null() {
            return Err("no host functions given".to_string());
        }
        // SAFETY: the caller passes a valid table; it is copied.
        channel::ChannelRuntime::build(unsafe { *vtable })
    }))
    .unwrap_or_else(|_| Err("channel runtime build panicked".to_string()));
    match built {
        Ok(inner) => Box::into_raw(Box::new(VqChannelRuntime { inner })),
        Err(message) => {
            if let Some(report) = on_error {
                report(ctx, VqStr::of(&message));
            }
            std::ptr::null_mut()
        }
    }
}

#[no_mangle]
pub extern "C" fn vq_channel_runtime_free(runtime: *mut VqChannelRuntime) {
    if runtime.is_null() {
        return;
    }
    let _ = catch_unwind(AssertUnwindSafe(|| {
        // SAFETY: made by vq_channel_runtime_new; runs in flight keep their own reference.
        drop(unsafe { Box::from_raw(runtime) });
    }));
}

/// Starts one run of a channel's `run` export; the handle is released with vq_call_release,
/// which also aborts the run when it is still going.
#[no_mangle]
pub extern "C" fn vq_channel_start(
    runtime: *mut VqChannelRuntime,
    run: *const channel::VqChannelRun,
    done: channel::ChannelDone,
    ctx: *mut c_void,
) -> *mut VqCall {
    let completion = channel::ChannelCompletion::new(done, ctx);
    catch_unwind(AssertUnwindSafe(move || {
        if runtime.is_null() || run.is_null() {
            completion.fire(Err("no channel runtime".to_string()));
            return std::ptr::null_mut();
        }
        // SAFETY: live handles; everything is copied out before returning.
        let rt = unsafe { &*runtime }.inner.clone();
        let input = unsafe { channel::ChannelRunInput::copy_from(&*run, channel::vtable_of(&rt)) };
        let exec = match executor() {
            Ok(exec) => exec,
            Err(message) => {
                completion.fire(Err(message));
                return std::ptr::null_mut();
            }
        };
        let task = exec.spawn(channel::run_channel(rt, input, completion));
        Box::into_raw(Box::new(VqCall { task: Some(task.abort_handle()), credits: None }))
    }))
    .unwrap_or(std::ptr::null_mut())
}

#[cfg(test)]
mod tests {
    use super::*;
    use std::sync::Mutex;
    use std::thread::ThreadId;

    /// Wakes itself on each of its first `yields` polls, then ends, noting the thread of each poll.
    struct Yielding {
        yields: usize,
        threads: Arc<Mutex<Vec<ThreadId>>>,
    }

    impl Future for Yielding {
        type Output = ();
        fn poll(mut self: std::pin::Pin<&mut Self>, cx: &mut Context<'_>) -> Poll<()> {
            self.threads.lock().unwrap().push(std::thread::current().id());
            if self.yields == 0 {
                return Poll::Ready(());
            }
            self.yields -= 1;
            cx.waker().wake_by_ref();
            Poll::Pending
        }
    }

    fn runtime() -> tokio::runtime::Runtime {
        tokio::runtime::Builder::new_multi_thread().worker_threads(1).build().unwrap()
    }

    #[test]
    fn a_call_that_wakes_itself_goes_on_where_it_was_made() {
        let exec = runtime();
        let threads = Arc::new(Mutex::new(Vec::new()));
        let handed = start_here(&exec, Yielding { yields: 3, threads: threads.clone() });
        assert!(handed.is_none());
        let here = std::thread::current().id();
        assert_eq!(*threads.lock().unwrap(), vec![here; 4]);
    }

    #[test]
    fn a_call_that_keeps_waking_itself_is_handed_over_and_still_ends() {
        let exec = runtime();
        let done = Arc::new(AtomicBool::new(false));
        let ended = done.clone();
        // Yields far longer than the calling thread may keep it.
        let call = async move {
            let started = Instant::now();
            while started.elapsed() < HERE_LIMIT * 3 {
                tokio::task::yield_now().await;
            }
            ended.store(true, Ordering::SeqCst);
        };
        let handed = start_here(&exec, call);
        assert!(handed.is_some());
        let deadline = Instant::now() + Duration::from_secs(5);
        while !done.load(Ordering::SeqCst) && Instant::now() < deadline {
            std::thread::sleep(Duration::from_millis(1));
        }
        assert!(done.load(Ordering::SeqCst));
    }
}
