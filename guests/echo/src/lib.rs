//! Test guest: reports what it was given and what the host interface answers.
//!
//! `invoke` input (a JSON object, every member optional):
//! - "getEnv": name looked up with `get-env`;
//! - "log": list of {"level", "message"} sent to `log` in order.
//! The output holds the input text exactly as received, the `get-env` answer and
//! the whole `list-env`.
//!
//! `invoke-stream` input: "frames" (texts written in order, empty ones included),
//! then "count" frames "0", "1", …; "logWrites" logs each completed write so a
//! test can see how far the guest got. The stream is closed afterwards.
//!
//! `name` is the environment's "ECHO_NAME" when set, else "echo-guest".

wit_bindgen::generate!({
    path: "../../libs/velquine-plugin-wit",
    world: "plugin",
});

use serde_json::{json, Value};
use velquine::plugin::host;
use wit_bindgen::StreamReader;

struct Echo;

fn parse(input: &str) -> Value {
    serde_json::from_str(input).unwrap_or(Value::Null)
}

impl Guest for Echo {
    async fn name() -> String {
        host::get_env("ECHO_NAME").unwrap_or_else(|| "echo-guest".to_owned())
    }

    async fn invoke(input: String) -> String {
        let args = parse(&input);
        if let Some(entries) = args.get("log").and_then(Value::as_array) {
            for entry in entries {
                let level = entry.get("level").and_then(Value::as_str).unwrap_or_default();
                let message = entry.get("message").and_then(Value::as_str).unwrap_or_default();
                host::log(level, message);
            }
        }
        let env = args.get("getEnv").and_then(Value::as_str).map(host::get_env);
        let list: Vec<Value> = host::list_env().into_iter().map(|(k, v)| json!([k, v])).collect();
        json!({ "input": input, "getEnv": env.flatten(), "listEnv": list }).to_string()
    }

    async fn invoke_stream(input: String) -> StreamReader<String> {
        let args = parse(&input);
        let mut frames: Vec<String> = args
            .get("frames")
            .and_then(Value::as_array)
            .map(|list| list.iter().map(|f| f.as_str().unwrap_or_default().to_owned()).collect())
            .unwrap_or_default();
        let count = args.get("count").and_then(Value::as_u64).unwrap_or(0);
        frames.extend((0..count).map(|i| i.to_string()));
        let log_writes = args.get("logWrites").and_then(Value::as_bool).unwrap_or(false);
        let (mut tx, rx) = wit_stream::new();
        wit_bindgen::spawn_local(async move {
            for (i, frame) in frames.into_iter().enumerate() {
                if tx.write_one(frame).await.is_some() {
                    break; // the reader is gone
                }
                if log_writes {
                    host::log("info", &format!("wrote frame {i}"));
                }
            }
        });
        rx
    }
}

export!(Echo);
