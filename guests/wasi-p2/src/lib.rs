//! Test guest importing a WASI 0.2 interface (`wasi:random/random@0.2.6`); the
//! runtime offers WASI 0.3 only, so it must refuse to instantiate it.

wit_bindgen::generate!({
    path: ["../../libs/velquine-plugin-wit", "wit"],
    world: "velquine:test-wasi-p2/plugin-with-wasi-p2",
    generate_all,
});

use wasi::random::random::get_random_u64;
use wit_bindgen::StreamReader;

struct WasiP2;

impl Guest for WasiP2 {
    async fn name() -> String {
        format!("wasi-p2-guest-{}", get_random_u64())
    }

    async fn invoke(_input: String) -> String {
        velquine::plugin::host::log("info", "wasi-p2 guest invoked");
        get_random_u64().to_string()
    }

    async fn invoke_stream(_input: String) -> StreamReader<String> {
        let (_tx, rx) = wit_stream::new();
        rx
    }
}

export!(WasiP2);
