//! Test guest that grows its linear memory by {"mib": N} MiB and reports
//! {"mib": N, "grown": bool, "pagesBefore", "pagesAfter"}; a refused growth is
//! reported, not trapped. `invoke-stream` writes the same report as one frame.

wit_bindgen::generate!({
    path: "../../libs/velquine-plugin-wit",
    world: "plugin",
});

use core::arch::wasm32::{memory_grow, memory_size};
use serde_json::{json, Value};
use wit_bindgen::StreamReader;

struct Grow;

const PAGES_PER_MIB: usize = 16; // 64 KiB pages

fn grow(input: &str) -> String {
    let args: Value = serde_json::from_str(input).unwrap_or(Value::Null);
    let mib = args.get("mib").and_then(Value::as_u64).unwrap_or(0);
    let before = memory_size(0);
    let grown = memory_grow(0, mib as usize * PAGES_PER_MIB) != usize::MAX;
    json!({ "mib": mib, "grown": grown, "pagesBefore": before, "pagesAfter": memory_size(0) }).to_string()
}

impl Guest for Grow {
    async fn name() -> String {
        "grow-guest".to_owned()
    }

    async fn invoke(input: String) -> String {
        grow(&input)
    }

    async fn invoke_stream(input: String) -> StreamReader<String> {
        let report = grow(&input);
        let (mut tx, rx) = wit_stream::new();
        wit_bindgen::spawn_local(async move {
            tx.write_one(report).await;
        });
        rx
    }
}

export!(Grow);
