//! Test guest for the HTTP host functions.
//!
//! A request in the input is {"method", "url", "headers": [[name, value], …],
//! "body": text | {"text": text} | {"multipart": [{"name", "value", "filename",
//! "contentType"}, …]}, "timeoutMs"}; only "url" is required ("method" defaults to GET).
//!
//! `invoke`: {"request": R} sends R with `http-request` and answers
//! {"status", "headers", "body"} or {"error"}; {"requests": [R, …]} sends them all
//! at once and answers {"responses": [...]} in input order.
//!
//! `invoke-stream`: {"request": R, "readSize": N} sends R with `http-stream`;
//! frames: {"error"} on failure; else {"status", "headers"}, then one
//! {"len", "chunk"} per read of at most N bytes (N defaults to 4096), then
//! {"end": true, "total": bytes}.
//!
//! With "cancelFirstRead": true it instead starts one read, cancels it when it has to wait
//! for the body, and reports {"cancel": outcome, "pending": whether it had to wait, "len"};
//! then reads once more and reports {"after": outcome, "len"}; then, still holding the
//! body, sends the request "probe" (when given) with `http-request` and reports
//! {"probe": answer}. An outcome is "complete", "dropped" or "cancelled".

wit_bindgen::generate!({
    path: "../../libs/velquine-plugin-wit",
    world: "plugin",
});

use std::future::{poll_fn, Future};
use std::pin::pin;
use std::task::Poll;

use serde_json::{json, Value};
use velquine::plugin::host::{self, FormPart, Request, RequestBody, Response};
use wit_bindgen::{StreamReader, StreamResult};

struct Http;

fn text(v: &Value, key: &str) -> Option<String> {
    v.get(key).and_then(Value::as_str).map(str::to_owned)
}

fn request_of(v: &Value) -> Request {
    let headers = v
        .get("headers")
        .and_then(Value::as_array)
        .map(|list| {
            list.iter()
                .filter_map(|pair| Some((pair.get(0)?.as_str()?.to_owned(), pair.get(1)?.as_str()?.to_owned())))
                .collect()
        })
        .unwrap_or_default();
    let body = match v.get("body") {
        Some(Value::String(s)) => Some(RequestBody::Text(s.clone())),
        Some(b) if b.get("text").is_some() => text(b, "text").map(RequestBody::Text),
        Some(b) if b.get("multipart").is_some() => Some(RequestBody::Multipart(
            b["multipart"]
                .as_array()
                .map(|parts| {
                    parts
                        .iter()
                        .map(|p| FormPart {
                            name: text(p, "name").unwrap_or_default(),
                            value: text(p, "value").unwrap_or_default(),
                            filename: text(p, "filename"),
                            content_type: text(p, "contentType"),
                        })
                        .collect()
                })
                .unwrap_or_default(),
        )),
        _ => None,
    };
    Request {
        method: text(v, "method").unwrap_or_else(|| "GET".to_owned()),
        url: text(v, "url").unwrap_or_default(),
        headers,
        body,
        timeout_ms: v.get("timeoutMs").and_then(Value::as_u64).map(|t| t as u32),
    }
}

fn headers_json(headers: &[(String, String)]) -> Value {
    headers.iter().map(|(k, v)| json!([k, v])).collect()
}

fn outcome(result: StreamResult) -> &'static str {
    match result {
        StreamResult::Complete(_) => "complete",
        StreamResult::Dropped => "dropped",
        StreamResult::Cancelled => "cancelled",
    }
}

/// Starts a read of `body`, cancels it if it has to wait, reads once more and sends `probe`
/// while the body is still held; one frame per step.
async fn cancel_first_read(body: &mut StreamReader<u8>, read_size: usize, probe: Option<Value>) -> Vec<Value> {
    let mut frames = Vec::new();
    let (pending, (result, chunk)) = {
        let mut read = pin!(body.read(Vec::with_capacity(read_size)));
        match poll_fn(|cx| Poll::Ready(read.as_mut().poll(cx))).await {
            Poll::Ready(done) => (false, done),
            Poll::Pending => (true, read.as_mut().cancel()),
        }
    };
    frames.push(json!({ "cancel": outcome(result), "pending": pending, "len": chunk.len() }));
    let (result, chunk) = body.read(Vec::with_capacity(read_size)).await;
    frames.push(json!({ "after": outcome(result), "len": chunk.len() }));
    if let Some(probe) = probe {
        frames.push(json!({ "probe": send(probe).await }));
    }
    frames
}

async fn send(req: Value) -> Value {
    match host::http_request(request_of(&req)).await {
        Ok(Response { status, headers, body }) => {
            json!({ "status": status, "headers": headers_json(&headers), "body": body })
        }
        Err(e) => json!({ "error": e }),
    }
}

impl Guest for Http {
    async fn name() -> String {
        "http-guest".to_owned()
    }

    async fn invoke(input: String) -> String {
        let args: Value = serde_json::from_str(&input).unwrap_or(Value::Null);
        if let Some(list) = args.get("requests").and_then(Value::as_array) {
            // Start every exchange before awaiting any, so they are in flight together.
            let tasks: Vec<_> = list.iter().cloned().map(|r| wit_bindgen::spawn_local(send(r))).collect();
            let mut responses = Vec::new();
            for task in tasks {
                responses.push(task.await);
            }
            return json!({ "responses": responses }).to_string();
        }
        send(args.get("request").cloned().unwrap_or(Value::Null)).await.to_string()
    }

    async fn invoke_stream(input: String) -> StreamReader<String> {
        let args: Value = serde_json::from_str(&input).unwrap_or(Value::Null);
        let request = request_of(args.get("request").unwrap_or(&Value::Null));
        let read_size = args.get("readSize").and_then(Value::as_u64).unwrap_or(4096).max(1) as usize;
        let cancel_first = args.get("cancelFirstRead").and_then(Value::as_bool).unwrap_or(false);
        let probe = args.get("probe").cloned();
        let (mut tx, rx) = wit_stream::new();
        wit_bindgen::spawn_local(async move {
            let response = match host::http_stream(request).await {
                Ok(r) => r,
                Err(e) => {
                    tx.write_one(json!({ "error": e }).to_string()).await;
                    return;
                }
            };
            let head = json!({ "status": response.status, "headers": headers_json(&response.headers) });
            if tx.write_one(head.to_string()).await.is_some() {
                return;
            }
            let mut body = response.body;
            if cancel_first {
                for frame in cancel_first_read(&mut body, read_size, probe).await {
                    if tx.write_one(frame.to_string()).await.is_some() {
                        return;
                    }
                }
                return;
            }
            let mut total = 0usize;
            loop {
                let (result, chunk) = body.read(Vec::with_capacity(read_size)).await;
                if !chunk.is_empty() {
                    total += chunk.len();
                    let frame = json!({ "len": chunk.len(), "chunk": String::from_utf8_lossy(&chunk) });
                    if tx.write_one(frame.to_string()).await.is_some() {
                        return;
                    }
                }
                if matches!(result, StreamResult::Dropped) {
                    break;
                }
            }
            tx.write_one(json!({ "end": true, "total": total }).to_string()).await;
        });
        rx
    }
}

export!(Http);
