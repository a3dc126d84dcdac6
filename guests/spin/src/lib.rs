//! Test guest that never finishes: `invoke` loops forever; `invoke-stream` loops
//! forever before returning its stream, or, with {"frameFirst": true}, returns
//! the stream, writes one frame "spinning" and then loops forever.

wit_bindgen::generate!({
    path: "../../libs/velquine-plugin-wit",
    world: "plugin",
});

use serde_json::Value;
use wit_bindgen::StreamReader;

struct Spin;

fn spin() -> ! {
    let mut n: u64 = 0;
    loop {
        n = core::hint::black_box(n.wrapping_add(1));
    }
}

impl Guest for Spin {
    async fn name() -> String {
        "spin-guest".to_owned()
    }

    async fn invoke(_input: String) -> String {
        spin()
    }

    async fn invoke_stream(input: String) -> StreamReader<String> {
        let args: Value = serde_json::from_str(&input).unwrap_or(Value::Null);
        if args.get("frameFirst") != Some(&Value::Bool(true)) {
            spin();
        }
        let (mut tx, rx) = wit_stream::new();
        wit_bindgen::spawn_local(async move {
            tx.write_one("spinning".to_owned()).await;
            spin();
        });
        rx
    }
}

export!(Spin);
