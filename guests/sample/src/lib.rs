//! The sample plugin that smoke mode invokes: it reports its name and answers
//! every input with a small JSON document that echoes the input back.

wit_bindgen::generate!({
    path: "../../libs/velquine-plugin-wit",
    world: "plugin",
});

use serde_json::{json, Value};
use wit_bindgen::StreamReader;

const PLUGIN_NAME: &str = "velquine-plugin-sample";

struct Sample;

/// The answer to one input: the input parsed as JSON when it is JSON, else the text itself.
fn answer(input: &str) -> Value {
    let parsed = serde_json::from_str::<Value>(input).unwrap_or_else(|_| Value::String(input.to_owned()));
    let reply = match parsed.get("action").and_then(Value::as_str) {
        Some("ping") => "pong",
        _ => "ok",
    };
    json!({ "plugin": PLUGIN_NAME, "reply": reply, "input": parsed })
}

impl Guest for Sample {
    async fn name() -> String {
        PLUGIN_NAME.to_owned()
    }

    async fn invoke(input: String) -> String {
        velquine::plugin::host::log("info", "sample plugin invoked");
        answer(&input).to_string()
    }

    async fn invoke_stream(input: String) -> StreamReader<String> {
        let (mut tx, rx) = wit_stream::new();
        let frame = answer(&input).to_string();
        wit_bindgen::spawn_local(async move {
            tx.write_one(frame).await;
        });
        rx
    }
}

export!(Sample);
