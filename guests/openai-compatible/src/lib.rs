//! Provider driver for services that speak the OpenAI chat-completions API
//! (hosted APIs, llama.cpp, vLLM, Ollama, …).
//!
//! `invoke-stream` is the inference tool: it sends the conversation with
//! "stream": true through `http-stream`, reads the server-sent events as they
//! arrive and writes one model-event frame per text delta, reasoning delta,
//! assembled tool call and usage report, ending with "finish" (or "error").
//! `invoke` is the discovery tool: it lists the service's models.
//! The credential is never seen here: requests name it as "{{credential}}" and the
//! host fills it in.

pub mod chat;
pub mod sse;

#[cfg(target_arch = "wasm32")]
mod guest {
    wit_bindgen::generate!({
        path: "../../libs/velquine-plugin-wit",
        world: "plugin",
    });

    use crate::chat::{self, ChunkMapper, Inference, ToolNames};
    use crate::sse::SseParser;
    use serde_json::{json, Value};
    use velquine::plugin::host::{self, Request, RequestBody, StreamResponse};
    use wit_bindgen::{StreamReader, StreamResult, StreamWriter};

    const DRIVER_NAME: &str = "openai-compatible";
    /// The host's longest time limit for one exchange, body included.
    const STREAM_TIMEOUT_MS: u32 = 120_000;
    const DISCOVER_TIMEOUT_MS: u32 = 15_000;
    const READ_SIZE: usize = 16 * 1024;
    /// How much of an error answer's body is read for its message.
    const ERROR_BODY_LIMIT: usize = 64 * 1024;

    struct Driver;

    /// Writes the frames in order; false once the reader is gone.
    async fn send(tx: &mut StreamWriter<String>, frames: Vec<String>) -> bool {
        for frame in frames {
            if tx.write_one(frame).await.is_some() {
                return false;
            }
        }
        true
    }

    /// Reads up to `limit` bytes of a body; the rest is dropped with the stream.
    async fn read_body(body: &mut StreamReader<u8>, limit: usize) -> String {
        let mut bytes = Vec::new();
        while bytes.len() < limit {
            let (result, chunk) = body.read(Vec::with_capacity(READ_SIZE)).await;
            bytes.extend_from_slice(&chunk);
            if matches!(result, StreamResult::Dropped) {
                break;
            }
        }
        String::from_utf8_lossy(&bytes).into_owned()
    }

    fn refusal_code(message: &str) -> &str {
        message
            .strip_prefix('[')
            .and_then(|rest| rest.split_once(']'))
            .map(|(code, _)| code)
            .filter(|code| !code.is_empty() && code.bytes().all(|b| b.is_ascii_uppercase() || b == b'_'))
            .unwrap_or("CONNECTION_FAILED")
    }

    /// The chat-completions request of an inference document; None without a base URL.
    fn chat_request(input: &str) -> (Option<Request>, ToolNames) {
        let doc = Inference::parse(input);
        let names = ToolNames::of_tools(doc.tools());
        let request = doc.base_url().and_then(chat::api_root).map(|root| Request {
            method: "POST".to_owned(),
            url: format!("{root}/chat/completions"),
            headers: chat::headers(doc.has_credential(), "text/event-stream"),
            body: Some(RequestBody::Text(chat::request_body(&doc, &names))),
            timeout_ms: Some(STREAM_TIMEOUT_MS),
        });
        (request, names)
    }

    async fn infer(request: Option<Request>, names: ToolNames, mut tx: StreamWriter<String>) {
        let Some(request) = request else {
            send(&mut tx, vec![chat::error_frame("BASE_URL_MISSING", "Base URL is empty", true, None)]).await;
            return;
        };
        let sent = host::http_stream(request).await;
        let StreamResponse { status, body, .. } = match sent {
            Ok(response) => response,
            Err(message) => {
                let frame = chat::error_frame(refusal_code(&message), &message, chat::never_sent(&message), None);
                send(&mut tx, vec![frame]).await;
                return;
            }
        };
        let mut body = body;
        if !(200..300).contains(&status) {
            let text = read_body(&mut body, ERROR_BODY_LIMIT).await;
            let message = chat::upstream_status_message(status, &text);
            let frame = chat::error_frame(&format!("HTTP_{status}"), &message, false, Some((status, chat::cut(text.trim(), 1024))));
            send(&mut tx, vec![frame]).await;
            return;
        }
        let mut parser = SseParser::default();
        let mut mapper = ChunkMapper::new(names);
        loop {
            let (result, chunk) = body.read(Vec::with_capacity(READ_SIZE)).await;
            for event in parser.feed(&chunk) {
                if !send(&mut tx, mapper.event(&event)).await {
                    return;
                }
                if mapper.done {
                    return;
                }
            }
            if matches!(result, StreamResult::Dropped) {
                break;
            }
        }
        for event in parser.finish() {
            if !send(&mut tx, mapper.event(&event)).await || mapper.done {
                return;
            }
        }
        send(&mut tx, mapper.end()).await;
    }

    fn discover_failure(code: &str, message: String) -> String {
        json!({
            "success": false,
            "ok": false,
            "models": [],
            "modelObjects": [],
            "errorCode": code,
            "errorMessage": message,
        })
        .to_string()
    }

    async fn discover(args: Value) -> String {
        let Some(root) = args.get("baseUrl").and_then(Value::as_str).and_then(chat::api_root) else {
            return discover_failure("BASE_URL_MISSING", "Base URL is empty".to_owned());
        };
        let request = Request {
            method: "GET".to_owned(),
            url: format!("{root}/models"),
            headers: chat::headers(args.get("hasCredential").and_then(Value::as_bool).unwrap_or(false), "application/json"),
            body: None,
            timeout_ms: Some(DISCOVER_TIMEOUT_MS),
        };
        let response = match host::http_request(request).await {
            Ok(response) => response,
            Err(message) => {
                return discover_failure(
                    "CONNECTION_FAILED",
                    format!("[CONNECTION_FAILED] Provider model discovery request failed: {message}"),
                )
            }
        };
        if !(200..300).contains(&response.status) {
            let message = chat::upstream_status_message(response.status, &response.body);
            return discover_failure("UPSTREAM_ERROR", format!("[UPSTREAM_ERROR] {message}"));
        }
        let Ok(doc) = serde_json::from_str::<Value>(&response.body) else {
            return discover_failure(
                "INVALID_MODEL_RESPONSE",
                "[INVALID_MODEL_RESPONSE] Provider did not return valid JSON".to_owned(),
            );
        };
        let entries = doc
            .get("data")
            .and_then(Value::as_array)
            .or_else(|| doc.as_array())
            .or_else(|| doc.get("models").and_then(Value::as_array))
            .cloned()
            .unwrap_or_default();
        let mut models: Vec<String> = Vec::new();
        let mut objects = Vec::new();
        for entry in entries {
            let (id, object) = match &entry {
                Value::String(s) => (s.trim().to_owned(), json!({ "id": s.trim() })),
                Value::Object(o) => match o.get("id").and_then(Value::as_str).map(str::trim) {
                    Some(id) => (id.to_owned(), entry.clone()),
                    None => continue,
                },
                _ => continue,
            };
            if id.is_empty() || models.contains(&id) {
                continue;
            }
            models.push(id);
            objects.push(object);
        }
        if models.is_empty() {
            return discover_failure(
                "EMPTY_MODEL_CATALOG",
                "[EMPTY_MODEL_CATALOG] Provider returned no model IDs".to_owned(),
            );
        }
        json!({ "success": true, "ok": true, "models": models, "modelObjects": objects }).to_string()
    }

    impl Guest for Driver {
        async fn name() -> String {
            DRIVER_NAME.to_owned()
        }

        async fn invoke(input: String) -> String {
            discover(serde_json::from_str(&input).unwrap_or(Value::Null)).await
        }

        async fn invoke_stream(input: String) -> StreamReader<String> {
            // The request is written here, while the document it borrows from is at hand.
            let (request, names) = chat_request(&input);
            let (tx, rx) = wit_stream::new();
            wit_bindgen::spawn_local(infer(request, names, tx));
            rx
        }
    }

    export!(Driver);
}
