//! The C types of `include/vq_plugin_host.h` and the conversions at the boundary.
use std::ffi::{c_void, OsStr};
use std::os::unix::ffi::OsStrExt;
use std::path::PathBuf;

#[repr(C)]
#[derive(Clone, Copy)]
pub struct VqStr {
    pub ptr: *const u8,
    pub len: usize,
}

impl VqStr {
    pub fn of(s: &str) -> Self {
        Self::of_bytes(s.as_bytes())
    }
    pub fn of_bytes(b: &[u8]) -> Self {
        VqStr { ptr: b.as_ptr(), len: b.len() }
    }
    pub const fn empty() -> Self {
        VqStr { ptr: std::ptr::null(), len: 0 }
    }
    /// # Safety
    /// `ptr` must point to `len` readable bytes (or be null with any length 0).
    pub unsafe fn bytes(&self) -> &[u8] {
        if self.ptr.is_null() || self.len == 0 {
            &[]
        } else {
            std::slice::from_raw_parts(self.ptr, self.len)
        }
    }
    /// # Safety
    /// As for `bytes`.
    pub unsafe fn string(&self) -> String {
        let bytes = self.bytes();
        // Valid text, nearly always, is checked a vector at a time and copied once.
        match simdutf8::basic::from_utf8(bytes) {
            Ok(text) => text.to_owned(),
            Err(_) => String::from_utf8_lossy(bytes).into_owned(),
        }
    }
    /// # Safety
    /// As for `bytes`.
    pub unsafe fn path(&self) -> PathBuf {
        PathBuf::from(OsStr::from_bytes(self.bytes()))
    }
}

#[repr(C)]
#[derive(Clone, Copy)]
pub struct VqKv {
    pub name: VqStr,
    pub value: VqStr,
}

#[repr(C)]
pub struct VqRoDir {
    pub guest_path: VqStr,
    pub host_path: VqStr,
}

#[repr(C)]
pub struct VqInvocation {
    pub component_path: VqStr,
    pub input: VqStr,
    pub env: *const VqKv,
    pub env_len: usize,
    pub has_writable_dir: i32,
    pub writable_dir: VqStr,
    pub ro_dirs: *const VqRoDir,
    pub ro_dirs_len: usize,
    pub host_ctx: *mut c_void,
}

#[repr(C)]
pub struct VqFormPart {
    pub name: VqStr,
    pub value: VqStr,
    pub has_filename: i32,
    pub filename: VqStr,
    pub has_content_type: i32,
    pub content_type: VqStr,
}

pub const BODY_NONE: i32 = 0;
pub const BODY_TEXT: i32 = 1;
pub const BODY_MULTIPART: i32 = 2;

#[repr(C)]
pub struct VqHttpRequest {
    pub method: VqStr,
    pub url: VqStr,
    pub headers: *const VqKv,
    pub headers_len: usize,
    pub body_kind: i32,
    pub body_text: VqStr,
    pub parts: *const VqFormPart,
    pub parts_len: usize,
    pub has_timeout: i32,
    pub timeout_ms: u32,
}

#[repr(C)]
pub struct VqHttpResponse {
    pub status: u16,
    pub headers: *const VqKv,
    pub headers_len: usize,
    pub body: VqStr,
    pub body_stream: *mut c_void,
}

pub type HttpDone = extern "C" fn(*mut c_void, i32, *const VqHttpResponse, VqStr);
pub type BodyDone = extern "C" fn(*mut c_void, i32, VqStr);

#[repr(C)]
#[derive(Clone, Copy)]
pub struct VqHostVtable {
    pub log: Option<extern "C" fn(*mut c_void, VqStr, VqStr)>,
    pub http_start: Option<extern "C" fn(*mut c_void, i32, *const VqHttpRequest, HttpDone, *mut c_void) -> *mut c_void>,
    pub body_read: Option<extern "C" fn(*mut c_void, usize, BodyDone, *mut c_void) -> *mut c_void>,
    pub op_drop: Option<extern "C" fn(*mut c_void, i32)>,
    pub body_drop: Option<extern "C" fn(*mut c_void)>,
    pub host_ctx_drop: Option<extern "C" fn(*mut c_void)>,
}

pub const STATUS_OK: i32 = 0;
pub const STATUS_ERROR: i32 = 1;
pub const STATUS_ERROR_MASKED: i32 = 2;
pub const STATUS_CANCELLED: i32 = 3;

pub type InvokeDone = extern "C" fn(*mut c_void, i32, VqStr, VqStr);

pub const STREAM_STARTED: i32 = 0;
pub const STREAM_START_FAILED: i32 = 1;
pub const STREAM_FRAME: i32 = 2;
pub const STREAM_ERROR: i32 = 3;
pub const STREAM_END: i32 = 4;

pub type StreamEvent = extern "C" fn(*mut c_void, i32, i32, VqStr);

/// A foreign pointer that the other side promises may be used from any thread.
#[derive(Clone, Copy)]
pub struct SendPtr(pub *mut c_void);
unsafe impl Send for SendPtr {}
unsafe impl Sync for SendPtr {}

/// # Safety
/// `ptr` must point to `len` valid elements, or be null.
pub unsafe fn slice<'a, T>(ptr: *const T, len: usize) -> &'a [T] {
    if ptr.is_null() || len == 0 {
        &[]
    } else {
        std::slice::from_raw_parts(ptr, len)
    }
}
