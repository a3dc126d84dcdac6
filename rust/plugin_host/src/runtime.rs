//! The engine, the linker and the compiled-component cache of one plugin runtime, plus the
//! process-wide pieces every runtime shares: the executor threads that run plugin calls and
//! the ticker that advances each engine's epoch.
use std::collections::HashMap;
use std::ffi::OsString;
use std::path::Path;
use std::sync::atomic::{AtomicU64, Ordering};
use std::sync::{Arc, Mutex, OnceLock};
use std::time::{Duration, SystemTime};

use wasmtime::component::{Component, InstancePre, Linker};
use wasmtime::{CodeBuilder, Config, Enabled, Engine, EngineWeak, InstanceAllocationStrategy, PoolingAllocationConfig};

use crate::calls::Spare;
use crate::ffi::VqHostVtable;
use crate::host::{add_host_interface, HostState};

/// How often a running guest is made to yield, so that a dropped call can end it.
const EPOCH_TICK: Duration = Duration::from_millis(10);
/// Threads of the executor that runs every plugin call.
const EXECUTOR_WORKERS: usize = 2;

// The instance pool. Instance state is allocated per instance whatever the strategy, so the
// instance counts and sizes below are only caps, set far above any component and any load the
// daemon sees; what the pool reserves up front is address space: each memory slot is the 4 GiB
// the compiled code counts on to skip bounds checks, plus its guard (about 512 GiB for all of
// them, inaccessible and uncommitted), each table slot and fiber stack a few hundred KiB or
// 2 MiB that nothing touches before use.
const POOL_COMPONENT_INSTANCES: u32 = 1000;
const POOL_CORE_INSTANCES: u32 = 10_000;
const POOL_INSTANCE_SIZE: usize = 64 << 20;
const POOL_PER_MODULE: u32 = 8;
/// Below 128 slots the slot allocator keeps a single list, so a component gets back its own
/// warm slot whichever thread instantiates it. Every live store holds its memories, a spare
/// included.
const POOL_MEMORIES: u32 = 127;
/// A component's main module and its shim define a table each.
const POOL_TABLES: u32 = 512;
const POOL_TABLE_ELEMENTS: usize = 1 << 16;
/// Every live store holds a stack (a guest that waits in a call keeps its own), and one more for
/// each of its tasks suspended in the middle of guest code. Each stack's guard page is a
/// mapping of its own, which every fork() of the daemon copies: no more than twice the memories.
const POOL_STACKS: u32 = 256;
/// Slots freed and not taken again stay warm, with the pages kept below, up to this many;
/// past it a new instance reuses the least recently used one rather than a slot never used.
const POOL_UNUSED_WARM_SLOTS: u32 = 16;
/// The written pages of a freed memory kept in place and reset by copy, per slot: well above a
/// call's working set (a driver's turn writes a few hundred KiB); past it pages are given back.
const POOL_MEMORY_KEEP_RESIDENT: usize = 4 << 20;
const POOL_TABLE_KEEP_RESIDENT: usize = 64 << 10;

/// Compiles on an engine and threads that exist only for that compile, and loads the result into
/// `engine`: cranelift keeps a context for every thread that compiled (megabytes each) in its
/// engine for as long as the engine lives, and a process-wide pool would keep its threads (and
/// what their allocator arenas hold) for the life of the daemon, though a component is compiled
/// once.
pub fn compile_component(engine: &Engine, path: &Path) -> wasmtime::Result<Component> {
    let compiled = compile_serialized(engine, path).and_then(|bytes| {
        // SAFETY: the bytes were made just now, in this process, by an engine configured as
        // `engine` is for compiling (what instances are allocated from changes no code).
        unsafe { Component::deserialize(engine, &bytes) }
    });
    // A compile frees tens of megabytes, which glibc would keep in the compile threads' arenas.
    // SAFETY: malloc_trim only hands free memory of the allocator back to the system.
    unsafe { malloc_trim(0) };
    compiled
}

fn compile_serialized(engine: &Engine, path: &Path) -> wasmtime::Result<Vec<u8>> {
    let mut config = engine.config().clone();
    // A second pool would reserve its memory again for a compile that instantiates nothing.
    config.allocation_strategy(InstanceAllocationStrategy::OnDemand);
    let compiler = Engine::new(&config)?;
    let compile = || CodeBuilder::new(&compiler).wasm_binary_or_text_file(path)?.compile_component_serialized();
    let threads = std::thread::available_parallelism().map(|n| n.get()).unwrap_or(4).clamp(1, 8);
    match rayon::ThreadPoolBuilder::new()
        .num_threads(threads)
        .thread_name(|_| "velquine-compile".into())
        .build()
    {
        Ok(pool) => pool.install(compile),
        // Without threads of its own the compile still runs, on this thread alone.
        Err(_) => compile(),
    }
}

extern "C" {
    fn malloc_trim(pad: usize) -> std::os::raw::c_int;
}

/// A compiled component with its imports resolved against the runtime's linker, so that a
/// call only has to instantiate it. A component the linker cannot satisfy keeps the reason.
#[derive(Clone)]
pub struct Loaded {
    pub component: Component,
    pub pre: Result<InstancePre<HostState>, String>,
    /// The file version it was compiled from: a spare instance serves only that version.
    pub len: u64,
    pub modified: Option<SystemTime>,
}

struct CacheEntry {
    len: u64,
    modified: Option<SystemTime>,
    loaded: Loaded,
}

pub struct PluginRuntime {
    pub engine: Engine,
    pub linker: Linker<HostState>,
    pub vtable: VqHostVtable,
    // Keyed by the path exactly as given: two spellings of one file are two entries.
    cache: Mutex<HashMap<OsString, CacheEntry>>,
    // One gate per path: the first call of a component compiles it while the calls that come
    // meanwhile wait and take what it compiled, instead of each compiling it again at once
    // (tens of megabytes and every core each).
    compiling: Mutex<HashMap<OsString, Arc<Mutex<()>>>>,
    compiled: AtomicU64,
    pub live_stores: Arc<AtomicU64>,
    // At most one instance per component made ahead for its next call (see calls::Spare);
    // `spare_generation` moves on whenever they are let go, so one made meanwhile is not kept.
    spares: Mutex<HashMap<OsString, Spare>>,
    spare_generation: AtomicU64,
}

/// Counts a store of the runtime for as long as it lives.
pub struct LiveStore(Arc<AtomicU64>);

impl LiveStore {
    pub fn new(counter: &Arc<AtomicU64>) -> Self {
        counter.fetch_add(1, Ordering::SeqCst);
        LiveStore(counter.clone())
    }
}

impl Drop for LiveStore {
    fn drop(&mut self) {
        self.0.fetch_sub(1, Ordering::SeqCst);
    }
}

impl PluginRuntime {
    pub fn build(vtable: VqHostVtable) -> Result<Arc<PluginRuntime>, String> {
        executor()?;
        let mut config = Config::new();
        config.wasm_component_model_async(true);
        // Not asked for by the plugin contract: without it a guest that never returns would
        // hold its thread forever, since dropping its call could not interrupt it.
        config.epoch_interruption(true);
        let mut pooled = config.clone();
        pooled.allocation_strategy(InstanceAllocationStrategy::Pooling(instance_pool()));
        // A process whose address space is capped cannot reserve the pool: it makes each
        // instance's memory and stack afresh instead.
        let engine = Engine::new(&pooled)
            .or_else(|_| Engine::new(&config))
            .map_err(|e| format!("failed to initialize wasmtime engine: {e}"))?;
        let mut linker = Linker::new(&engine);
        wasmtime_wasi::p3::add_to_linker(&mut linker).map_err(|e| format!("failed to link wasi P3: {e}"))?;
        add_host_interface(&mut linker).map_err(|e| format!("failed to link plugin host imports: {e}"))?;
        watch_epoch(&engine);
        Ok(Arc::new(PluginRuntime {
            engine,
            linker,
            vtable,
            cache: Mutex::new(HashMap::new()),
            compiling: Mutex::new(HashMap::new()),
            compiled: AtomicU64::new(0),
            live_stores: Arc::new(AtomicU64::new(0)),
            spares: Mutex::new(HashMap::new()),
            spare_generation: AtomicU64::new(0),
        }))
    }

    pub fn compiled_count(&self) -> u64 {
        self.compiled.load(Ordering::Relaxed)
    }

    pub fn live_store_count(&self) -> u64 {
        self.live_stores.load(Ordering::SeqCst)
    }

    /// The compiled component of `path`, compiled and resolved again only when the file's
    /// length or modification time changed. Blocking.
    pub fn load_component_blocking(&self, path: &Path) -> Result<Loaded, String> {
        let metadata = std::fs::metadata(path)
            .map_err(|e| format!("wasm module {} is not readable: {}", path.display(), e))?;
        let len = metadata.len();
        let modified = metadata.modified().ok();
        if let Some(loaded) = self.cached(path, len, modified)? {
            return Ok(loaded);
        }
        let gate = {
            let mut gates = self.compiling.lock().map_err(|_| "component cache poisoned".to_string())?;
            gates.entry(path.as_os_str().to_os_string()).or_default().clone()
        };
        // A compile that panicked leaves nothing behind that the next one could trip on.
        let _compiling = gate.lock().unwrap_or_else(|poisoned| poisoned.into_inner());
        if let Some(loaded) = self.cached(path, len, modified)? {
            return Ok(loaded);
        }
        let component = compile_component(&self.engine, path)
            .map_err(|e| format!("failed to load plugin component {}: {:#}", path.display(), e))?;
        self.compiled.fetch_add(1, Ordering::Relaxed);
        let pre = self.linker.instantiate_pre(&component).map_err(|e| crate::calls::top_message(&e));
        let loaded = Loaded { component, pre, len, modified };
        let mut cache = self.cache.lock().map_err(|_| "component cache poisoned".to_string())?;
        cache.insert(path.as_os_str().to_os_string(), CacheEntry { len, modified, loaded: loaded.clone() });
        Ok(loaded)
    }
}

/// Memories, tables and fiber stacks come from slots that outlive their instances. A freed
/// memory is reset in place (PAGEMAP_SCAN finds the pages the guest wrote; those are copied
/// back from the image or zeroed) and its slot is taken again by the next instance of the same
/// component, so a call no longer takes a page fault, and on a copy-on-write page a TLB
/// shootdown, for every page it writes of a brand-new memory.
fn instance_pool() -> PoolingAllocationConfig {
    let mut pool = PoolingAllocationConfig::new();
    pool.total_component_instances(POOL_COMPONENT_INSTANCES)
        .total_core_instances(POOL_CORE_INSTANCES)
        .max_component_instance_size(POOL_INSTANCE_SIZE)
        .max_core_instance_size(POOL_INSTANCE_SIZE)
        .max_memories_per_module(POOL_PER_MODULE)
        .max_tables_per_module(POOL_PER_MODULE)
        .total_memories(POOL_MEMORIES)
        // The store's limit is the one a guest meets; the slot is never the smaller.
        .max_memory_size(crate::calls::MAX_MEMORY_BYTES)
        .total_tables(POOL_TABLES)
        .table_elements(POOL_TABLE_ELEMENTS)
        .total_stacks(POOL_STACKS)
        .max_unused_warm_slots(POOL_UNUSED_WARM_SLOTS);
    // Without the scan, keeping pages would mean resetting the whole first part of every
    // memory, pages never written included (and copying into image pages only read): slots
    // are then given back whole.
    if PoolingAllocationConfig::is_pagemap_scan_available() {
        pool.pagemap_scan(Enabled::Yes)
            .linear_memory_keep_resident(POOL_MEMORY_KEEP_RESIDENT)
            .table_keep_resident(POOL_TABLE_KEEP_RESIDENT);
    }
    pool
}

impl PluginRuntime {
    /// Takes the spare instance of `path`, if there is one: no other call can have it.
    pub fn take_spare(&self, path: &Path) -> Option<Spare> {
        self.spares.lock().ok()?.remove(path.as_os_str())
    }

    pub fn has_spare(&self, path: &Path) -> bool {
        self.spares.lock().map(|spares| spares.contains_key(path.as_os_str())).unwrap_or(true)
    }

    pub fn spare_generation(&self) -> u64 {
        self.spare_generation.load(Ordering::SeqCst)
    }

    /// Keeps `spare` for the next call of `path` unless one is kept already or the spares were
    /// let go since `generation`; a spare not kept is dropped here.
    pub fn keep_spare(&self, path: &Path, generation: u64, spare: Spare) {
        let Ok(mut spares) = self.spares.lock() else { return };
        if self.spare_generation.load(Ordering::SeqCst) == generation {
            spares.entry(path.as_os_str().to_os_string()).or_insert(spare);
        }
    }

    /// Lets every spare instance go (an extension was switched off, removed or replaced).
    pub fn release_spares(&self) {
        let released = match self.spares.lock() {
            Ok(mut spares) => {
                self.spare_generation.fetch_add(1, Ordering::SeqCst);
                std::mem::take(&mut *spares)
            }
            Err(_) => return,
        };
        drop(released);
    }

    pub fn spare_count(&self) -> u64 {
        self.spares.lock().map(|spares| spares.len() as u64).unwrap_or(0)
    }

    /// The compiled component of `path` when the cache holds it for the file as it is now; a
    /// look at the file's metadata only, cheap enough to need no blocking thread. None when it
    /// must be compiled (or the file cannot be read: the blocking load reports that).
    pub fn cached_component(&self, path: &Path) -> Option<Loaded> {
        let metadata = std::fs::metadata(path).ok()?;
        self.cached(path, metadata.len(), metadata.modified().ok()).ok().flatten()
    }

    fn cached(&self, path: &Path, len: u64, modified: Option<SystemTime>) -> Result<Option<Loaded>, String> {
        let cache = self.cache.lock().map_err(|_| "component cache poisoned".to_string())?;
        Ok(cache
            .get(path.as_os_str())
            .filter(|entry| entry.len == len && entry.modified == modified)
            .map(|entry| entry.loaded.clone()))
    }
}

/// The threads that run every plugin call of the process. Never dropped: a runtime of this
/// kind must not be dropped on one of its own threads.
pub fn executor() -> Result<&'static tokio::runtime::Runtime, String> {
    static EXECUTOR: OnceLock<Result<tokio::runtime::Runtime, String>> = OnceLock::new();
    EXECUTOR
        .get_or_init(|| {
            // Guests spend most of a call waiting for their host calls (HTTP exchanges run on the
            // daemon's own runtime) and yield every epoch tick, so two threads serve many calls;
            // each idle thread would keep its stack and its allocator arena. Compiling runs on
            // the blocking pool, which grows on demand and lets idle threads go.
            tokio::runtime::Builder::new_multi_thread()
                .worker_threads(EXECUTOR_WORKERS)
                .thread_name("velquine-plugin")
                .enable_time()
                .build()
                .map_err(|e| format!("failed to start the plugin executor: {e}"))
        })
        .as_ref()
        .map_err(|e| e.clone())
}

/// One thread for the process advances the epoch of every live engine.
pub fn watch_epoch(engine: &Engine) {
    static ENGINES: OnceLock<Mutex<Vec<EngineWeak>>> = OnceLock::new();
    let mut started = false;
    let engines = ENGINES.get_or_init(|| {
        started = true;
        Mutex::new(Vec::new())
    });
    if let Ok(mut list) = engines.lock() {
        list.push(engine.weak());
    }
    if started {
        let spawned = std::thread::Builder::new().name("velquine-epoch".into()).spawn(move || loop {
            std::thread::sleep(EPOCH_TICK);
            let live: Vec<Engine> = match engines.lock() {
                Ok(mut list) => {
                    list.retain(|w| w.upgrade().is_some());
                    list.iter().filter_map(|w| w.upgrade()).collect()
                }
                Err(_) => return,
            };
            for engine in live {
                engine.increment_epoch();
            }
        });
        let _ = spawned;
    }
}
