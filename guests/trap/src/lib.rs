//! Test guest that traps.
//!
//! `name` traps unless the environment holds "TRAP_SKIP_NAME".
//! `invoke` traps when the input is {"trap": true}, else answers "ok".
//! `invoke-stream` traps before returning its stream when the input is
//! {"trap": "before"}; with {"trap": "after", "frames": N} it writes N frames and
//! then traps; otherwise it closes an empty stream.

wit_bindgen::generate!({
    path: "../../libs/velquine-plugin-wit",
    world: "plugin",
});

use serde_json::Value;
use velquine::plugin::host;
use wit_bindgen::StreamReader;

struct Trap;

fn trap() -> ! {
    core::arch::wasm32::unreachable()
}

impl Guest for Trap {
    async fn name() -> String {
        if host::get_env("TRAP_SKIP_NAME").is_none() {
            trap();
        }
        "trap-guest".to_owned()
    }

    async fn invoke(input: String) -> String {
        let args: Value = serde_json::from_str(&input).unwrap_or(Value::Null);
        if args.get("trap") == Some(&Value::Bool(true)) {
            trap();
        }
        "ok".to_owned()
    }

    async fn invoke_stream(input: String) -> StreamReader<String> {
        let args: Value = serde_json::from_str(&input).unwrap_or(Value::Null);
        let mode = args.get("trap").and_then(Value::as_str).unwrap_or_default().to_owned();
        if mode == "before" {
            trap();
        }
        let frames = args.get("frames").and_then(Value::as_u64).unwrap_or(0);
        let (mut tx, rx) = wit_stream::new();
        wit_bindgen::spawn_local(async move {
            for i in 0..frames {
                tx.write_one(i.to_string()).await;
            }
            if mode == "after" {
                trap();
            }
        });
        rx
    }
}

export!(Trap);
