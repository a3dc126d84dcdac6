//! Test channel connector. `run` logs "started" with its configuration, then until it is
//! stopped takes the events queued for it and answers each by name:
//! - "test.ping": emits "test.inbound" with the payload, and "turn_completed" (an event the
//!   extension does not declare, which the host must drop);
//! - "test.fail": returns the error "asked to fail";
//! - "test.trap": traps;
//! - "test.http": GETs the payload's "url" and emits "test.inbound" with {"status", "body"}
//!   or {"error"};
//! - "test.ws": opens a WebSocket to the payload's "url", sends each text of "send" (in order),
//!   receives up to "frames" frames (5 s each) and emits "test.inbound" with {"id", "frames",
//!   "error"}; then closes the connection;
//! and sleeps 20 ms between polls. It returns success once `cancelled` says so.

wit_bindgen::generate!({
    path: "../../libs/velquine-channel-wit",
    world: "channel",
});

use serde_json::{json, Value};
use velquine::channel::host;

struct Connector;

impl Guest for Connector {
    async fn run(config: String) -> Result<(), String> {
        host::log("info", &format!("started {config}"));
        loop {
            if host::cancelled() {
                return Ok(());
            }
            while let Some((name, payload)) = host::recv() {
                match name.as_str() {
                    "test.ping" => {
                        host::emit("test.inbound", &payload);
                        host::emit("turn_completed", &payload);
                    }
                    "test.fail" => return Err("asked to fail".to_string()),
                    "test.trap" => unreachable!("asked to trap"),
                    "test.http" => {
                        let args: Value = serde_json::from_str(&payload).unwrap_or(Value::Null);
                        let url = args.get("url").and_then(Value::as_str).unwrap_or_default().to_string();
                        let request = host::ChannelHttpRequest {
                            method: "GET".to_string(),
                            url,
                            headers: Vec::new(),
                            body: None,
                        };
                        let answer = match host::http_request(request).await {
                            Ok(r) => json!({ "status": r.status, "body": r.body }),
                            Err(e) => json!({ "error": e }),
                        };
                        host::emit("test.inbound", &answer.to_string());
                    }
                    "test.ws" => {
                        let args: Value = serde_json::from_str(&payload).unwrap_or(Value::Null);
                        let url = args.get("url").and_then(Value::as_str).unwrap_or_default().to_string();
                        let wanted = args.get("frames").and_then(Value::as_u64).unwrap_or(0);
                        let answer = match host::ws_open(url, Vec::new()).await {
                            Err(e) => json!({ "error": e }),
                            Ok(id) => {
                                let mut error = Value::Null;
                                for text in args.get("send").and_then(Value::as_array).cloned().unwrap_or_default() {
                                    if let Err(e) = host::ws_send(id, text.as_str().unwrap_or_default().to_string()).await {
                                        error = json!(e);
                                    }
                                }
                                let mut frames = Vec::new();
                                for _ in 0..wanted {
                                    match host::ws_recv(id, 5000).await {
                                        Ok(Some(frame)) => frames.push(frame),
                                        Ok(None) => break,
                                        Err(e) => {
                                            error = json!(e);
                                            break;
                                        }
                                    }
                                }
                                host::ws_close(id);
                                json!({ "id": id, "frames": frames, "error": error })
                            }
                        };
                        host::emit("test.inbound", &answer.to_string());
                    }
                    _ => {}
                }
            }
            host::sleep_ms(20).await;
        }
    }
}

export!(Connector);
