//! The chat-completions exchange: the request built from the daemon's inference
//! document, and the streamed chunks turned into model-event frames.

use serde_json::{json, Map, Value};
use std::collections::BTreeMap;

/// The API root of a base URL: without trailing "/" and without an endpoint a user
/// may have pasted; a bare origin gets "/v1", the path the OpenAI API lives under.
pub fn api_root(base_url: &str) -> Option<String> {
    let mut root = base_url.trim().trim_end_matches('/').to_owned();
    for endpoint in ["/chat/completions", "/models"] {
        if let Some(stripped) = root.strip_suffix(endpoint) {
            root = stripped.trim_end_matches('/').to_owned();
        }
    }
    if root.is_empty() {
        return None;
    }
    let after_scheme = root.find("://").map_or(0, |i| i + 3);
    if !root[after_scheme..].contains('/') {
        root.push_str("/v1");
    }
    Some(root)
}

/// The headers of every request to the service. The credential is only ever named
/// by its placeholder; the host puts it in when it sends the request.
pub fn headers(args: &Value, accept: &str) -> Vec<(String, String)> {
    let mut headers = vec![
        ("Content-Type".to_owned(), "application/json".to_owned()),
        ("Accept".to_owned(), accept.to_owned()),
    ];
    if args.get("hasCredential").and_then(Value::as_bool).unwrap_or(false) {
        headers.push(("Authorization".to_owned(), "Bearer {{credential}}".to_owned()));
    }
    headers
}

fn text<'a>(v: &'a Value, key: &str) -> Option<&'a str> {
    v.get(key).and_then(Value::as_str)
}

/// Tool names as the service accepts them: the OpenAI API allows only letters, digits, "_"
/// and "-", at most 64 of them, while the daemon's tool ids hold "@", "." and ":". Each name
/// of the request gets a distinct wire name, and the names in the answer are mapped back.
#[derive(Default, Clone)]
pub struct ToolNames {
    to_wire: BTreeMap<String, String>,
    to_original: BTreeMap<String, String>,
}

fn wire_form(name: &str) -> String {
    let mut out: String = name
        .chars()
        .map(|c| if c.is_ascii_alphanumeric() || c == '_' || c == '-' { c } else { '_' })
        .collect();
    out.truncate(64);
    out
}

impl ToolNames {
    pub fn of_request(args: &Value) -> ToolNames {
        let mut names = ToolNames::default();
        let tools = args.pointer("/options/tools").and_then(Value::as_array);
        for name in tools.into_iter().flatten().filter_map(|t| text(t, "name")) {
            if names.to_wire.contains_key(name) {
                continue;
            }
            let base = wire_form(name);
            let mut wire = base.clone();
            let mut n = 2;
            while names.to_original.contains_key(&wire) {
                let suffix = format!("_{n}");
                wire = format!("{}{suffix}", &base[..base.len().min(64 - suffix.len())]);
                n += 1;
            }
            names.to_wire.insert(name.to_owned(), wire.clone());
            names.to_original.insert(wire, name.to_owned());
        }
        names
    }

    pub fn wire(&self, name: &str) -> String {
        self.to_wire.get(name).cloned().unwrap_or_else(|| wire_form(name))
    }

    pub fn original(&self, wire: &str) -> String {
        self.to_original.get(wire).cloned().unwrap_or_else(|| wire.to_owned())
    }
}

fn message(m: &Value, names: &ToolNames) -> Value {
    let mut out = Map::new();
    out.insert("role".into(), json!(text(m, "role").unwrap_or("user")));
    let content = text(m, "content").unwrap_or_default();
    let images = m.get("images").and_then(Value::as_array).filter(|list| !list.is_empty());
    let tool_calls = m.get("toolCalls").and_then(Value::as_array).filter(|list| !list.is_empty());
    let content = match images {
        Some(images) => {
            let mut parts = vec![json!({ "type": "text", "text": content })];
            parts.extend(images.iter().map(|img| {
                let url = format!(
                    "data:{};base64,{}",
                    text(img, "mediaType").unwrap_or("application/octet-stream"),
                    text(img, "dataBase64").unwrap_or_default()
                );
                json!({ "type": "image_url", "image_url": { "url": url } })
            }));
            Value::Array(parts)
        }
        // An assistant turn that only calls tools has no text.
        None if content.is_empty() && tool_calls.is_some() => Value::Null,
        None => json!(content),
    };
    out.insert("content".into(), content);
    if let Some(calls) = tool_calls {
        let calls: Vec<Value> = calls
            .iter()
            .map(|c| {
                json!({
                    "id": text(c, "id").unwrap_or_default(),
                    "type": "function",
                    "function": {
                        "name": names.wire(text(c, "name").unwrap_or_default()),
                        "arguments": text(c, "arguments").unwrap_or("{}"),
                    }
                })
            })
            .collect();
        out.insert("tool_calls".into(), Value::Array(calls));
    }
    if let Some(id) = text(m, "toolCallId") {
        out.insert("tool_call_id".into(), json!(id));
    }
    if let Some(name) = text(m, "name") {
        out.insert("name".into(), json!(name));
    }
    Value::Object(out)
}

/// The chat-completions request body for the inference document `args`.
pub fn request_body(args: &Value, names: &ToolNames) -> Value {
    let options = args.get("options").cloned().unwrap_or(Value::Null);
    let mut messages = Vec::new();
    if let Some(system) = text(&options, "systemPrompt").filter(|s| !s.trim().is_empty()) {
        messages.push(json!({ "role": "system", "content": system }));
    }
    if let Some(list) = args.get("messages").and_then(Value::as_array) {
        messages.extend(list.iter().map(|m| message(m, names)));
    }
    let mut body = Map::new();
    body.insert("model".into(), json!(text(args, "modelId").unwrap_or_default()));
    body.insert("messages".into(), Value::Array(messages));
    body.insert("stream".into(), json!(true));
    body.insert("stream_options".into(), json!({ "include_usage": true }));
    if let Some(t) = options.get("temperature").filter(|t| t.is_number()) {
        body.insert("temperature".into(), t.clone());
    }
    if let Some(n) = options.get("maxTokens").filter(|n| n.is_u64()) {
        body.insert("max_tokens".into(), n.clone());
    }
    if let Some(tools) = options.get("tools").and_then(Value::as_array).filter(|t| !t.is_empty()) {
        let tools: Vec<Value> = tools
            .iter()
            .map(|t| {
                let mut function = Map::new();
                function.insert("name".into(), json!(names.wire(text(t, "name").unwrap_or_default())));
                if let Some(d) = text(t, "description") {
                    function.insert("description".into(), json!(d));
                }
                let schema = t.get("parametersSchema").filter(|s| s.is_object()).cloned();
                function.insert("parameters".into(), schema.unwrap_or_else(|| json!({ "type": "object" })));
                json!({ "type": "function", "function": function })
            })
            .collect();
        body.insert("tools".into(), Value::Array(tools));
    }
    if let Some(effort) = text(&options, "reasoningEffort").filter(|s| !s.trim().is_empty()) {
        body.insert("reasoning_effort".into(), json!(effort.trim()));
    }
    if let Some(tier) = text(&options, "serviceTier").filter(|s| !s.trim().is_empty()) {
        body.insert("service_tier".into(), json!(tier.trim()));
    }
    Value::Object(body)
}

/// One model-event frame: {"type", "data"} as compact JSON text.
pub fn frame(kind: &str, data: Value) -> String {
    json!({ "type": kind, "data": data }).to_string()
}

/// An error frame; `not_submitted` says that the request never reached the service.
pub fn error_frame(code: &str, message: &str, not_submitted: bool, extra: Option<(u16, String)>) -> String {
    let mut data = json!({ "code": code, "message": message, "definitelyNotSubmitted": not_submitted });
    if let Some((status, body)) = extra {
        data["status"] = json!(status);
        data["body"] = json!(body);
    }
    frame("error", data)
}

#[derive(Default)]
struct ToolCallParts {
    id: String,
    name: String,
    arguments: String,
}

/// Turns the streamed chunks into frames. The finish frame waits for the end of the
/// stream, because the usage chunk follows the chunk that carries the finish reason.
#[derive(Default)]
pub struct ChunkMapper {
    names: ToolNames,
    tool_calls: Vec<(u64, ToolCallParts)>,
    finish_reason: Option<String>,
    pub done: bool,
}

impl ChunkMapper {
    pub fn new(names: ToolNames) -> ChunkMapper {
        ChunkMapper { names, ..ChunkMapper::default() }
    }

    /// The frames of one event's data text.
    pub fn event(&mut self, data: &str) -> Vec<String> {
        let data = data.trim();
        if data == "[DONE]" {
            self.done = true;
            return self.finish();
        }
        let Ok(chunk) = serde_json::from_str::<Value>(data) else {
            return Vec::new(); // not a chunk (some servers interleave other events)
        };
        let mut frames = Vec::new();
        if let Some(error) = chunk.get("error") {
            let message = text(error, "message").or_else(|| error.as_str()).unwrap_or("upstream reported an error");
            self.done = true;
            frames.push(error_frame("UPSTREAM_ERROR", message, false, None));
            return frames;
        }
        for choice in chunk.get("choices").and_then(Value::as_array).into_iter().flatten() {
            let delta = choice.get("delta").cloned().unwrap_or(Value::Null);
            for key in ["reasoning_content", "reasoning"] {
                if let Some(t) = text(&delta, key).filter(|t| !t.is_empty()) {
                    frames.push(frame("thought", json!(t)));
                    break;
                }
            }
            if let Some(t) = text(&delta, "content").filter(|t| !t.is_empty()) {
                frames.push(frame("content", json!(t)));
            }
            for piece in delta.get("tool_calls").and_then(Value::as_array).into_iter().flatten() {
                self.tool_call_piece(piece);
            }
            if let Some(reason) = text(choice, "finish_reason").filter(|r| !r.is_empty()) {
                self.finish_reason = Some(reason.to_owned());
            }
        }
        if let Some(usage) = chunk.get("usage").filter(|u| u.is_object()) {
            frames.extend(usage_frame(usage));
        }
        frames
    }

    fn tool_call_piece(&mut self, piece: &Value) {
        let index = piece.get("index").and_then(Value::as_u64).unwrap_or(self.tool_calls.len() as u64);
        let slot = match self.tool_calls.iter().position(|(i, _)| *i == index) {
            Some(pos) => pos,
            None => {
                self.tool_calls.push((index, ToolCallParts::default()));
                self.tool_calls.len() - 1
            }
        };
        let call = &mut self.tool_calls[slot].1;
        if let Some(id) = text(piece, "id").filter(|s| !s.is_empty()) {
            call.id = id.to_owned();
        }
        let function = piece.get("function").cloned().unwrap_or(Value::Null);
        if let Some(name) = text(&function, "name").filter(|s| !s.is_empty()) {
            call.name = name.to_owned();
        }
        if let Some(args) = text(&function, "arguments") {
            call.arguments.push_str(args);
        }
    }

    /// The frames that close a complete answer: the assembled tool calls, then "finish".
    fn finish(&mut self) -> Vec<String> {
        let mut calls = std::mem::take(&mut self.tool_calls);
        calls.sort_by_key(|(i, _)| *i);
        let had_calls = !calls.is_empty();
        let mut frames: Vec<String> = calls
            .into_iter()
            .map(|(i, c)| {
                let id = if c.id.is_empty() { format!("call_{i}") } else { c.id };
                let arguments = if c.arguments.trim().is_empty() { "{}".to_owned() } else { c.arguments };
                let name = self.names.original(&c.name);
                frame("tool_call", json!({ "id": id, "name": name, "arguments": arguments }))
            })
            .collect();
        let reason = self.finish_reason.take().unwrap_or_else(|| if had_calls { "tool_calls" } else { "stop" }.to_owned());
        frames.push(frame("finish", json!(reason)));
        frames
    }

    /// The end of the body. A stream cut before "[DONE]" is an error unless the
    /// service already gave its finish reason (some servers omit "[DONE]").
    pub fn end(&mut self) -> Vec<String> {
        if self.done {
            return Vec::new();
        }
        self.done = true;
        if self.finish_reason.is_some() {
            return self.finish();
        }
        vec![error_frame("INCOMPLETE_STREAM", "upstream stream ended before the answer was complete", false, None)]
    }
}

fn usage_frame(usage: &Value) -> Option<String> {
    let count = |v: Option<&Value>| v.and_then(Value::as_u64).filter(|n| *n <= u32::MAX as u64);
    let prompt = count(usage.get("prompt_tokens"))?;
    let completion = count(usage.get("completion_tokens")).unwrap_or(0);
    let mut data = json!({ "prompt_tokens": prompt, "completion_tokens": completion });
    if let Some(cached) = count(usage.pointer("/prompt_tokens_details/cached_tokens")) {
        data["cache_read_tokens"] = json!(cached);
    }
    Some(frame("usage", data))
}

/// The message of an HTTP error answer, quoting the service's own error text.
pub fn upstream_status_message(status: u16, body: &str) -> String {
    let body_text = cut(body.trim(), 1024);
    let parsed: Value = serde_json::from_str(body).unwrap_or(Value::Null);
    let mut service_text = None;
    for pointer in ["/error/message", "/error/detail", "/message", "/detail", "/msg", "/error"] {
        let found = match parsed.pointer(pointer) {
            Some(Value::Object(o)) => ["message", "detail", "msg"].iter().find_map(|k| o.get(*k)).and_then(Value::as_str),
            Some(Value::String(s)) => Some(s.as_str()),
            _ => None,
        };
        if let Some(t) = found.map(str::trim).filter(|t| !t.is_empty()) {
            service_text = Some(t.to_owned());
            break;
        }
    }
    match (service_text, body_text.is_empty()) {
        (Some(t), false) => format!("上游返回 HTTP {status}: {t}（body={body_text}）"),
        (Some(t), true) => format!("上游返回 HTTP {status}: {t}"),
        (None, false) => format!("上游返回 HTTP {status}（body={body_text}）"),
        (None, true) => format!("上游返回 HTTP {status}"),
    }
}

/// `s` cut at the last character boundary not after byte `max`, marked with "…".
pub fn cut(s: &str, max: usize) -> String {
    if s.len() <= max {
        return s.to_owned();
    }
    let mut end = max;
    while !s.is_char_boundary(end) {
        end -= 1;
    }
    format!("{}…", &s[..end])
}

/// Whether a failure of `http-stream` / `http-request` means that nothing reached the
/// service: the host refused the request before sending it, or no connection was made.
pub fn never_sent(message: &str) -> bool {
    const REFUSED: [&str; 4] = ["[PERMISSION_DENIED]", "[AUTH_REQUIRED]", "[INVALID_ARGUMENT]", "[FAILED_PRECONDITION]"];
    if REFUSED.iter().any(|p| message.starts_with(p)) {
        return true;
    }
    let lower = message.to_ascii_lowercase();
    const NO_CONNECTION: [&str; 7] = [
        "couldn't connect",
        "could not connect",
        "failed to connect",
        "connection refused",
        "couldn't resolve",
        "could not resolve",
        "ssl connect error",
    ];
    NO_CONNECTION.iter().any(|p| lower.contains(p))
}

#[cfg(test)]
mod tests {
    use super::*;

    fn kinds(frames: &[String]) -> Vec<String> {
        frames.iter().map(|f| serde_json::from_str::<Value>(f).unwrap()["type"].as_str().unwrap().to_owned()).collect()
    }

    #[test]
    fn api_root_cases() {
        for (base, root) in [
            ("http://127.0.0.1:8080", Some("http://127.0.0.1:8080/v1")),
            ("http://127.0.0.1:8080/", Some("http://127.0.0.1:8080/v1")),
            ("https://api.example.com/v1/", Some("https://api.example.com/v1")),
            ("https://api.example.com/v1/chat/completions", Some("https://api.example.com/v1")),
            ("https://x.example/api/openai", Some("https://x.example/api/openai")),
            ("  ", None),
        ] {
            assert_eq!(api_root(base).as_deref(), root, "{base}");
        }
    }

    #[test]
    fn tool_call_pieces_are_assembled_by_index_and_usage_precedes_finish() {
        let mut m = ChunkMapper::default();
        let mut frames = Vec::new();
        for data in [
            r#"{"choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"}}]}"#,
            r#"{"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"two","arguments":""}}]}}]}"#,
            r#"{"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"one","arguments":"{\"x\""}}]}}]}"#,
            r#"{"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]},"finish_reason":"tool_calls"}]}"#,
            r#"{"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":2}}}"#,
            "[DONE]",
        ] {
            frames.extend(m.event(data));
        }
        assert_eq!(kinds(&frames), ["content", "usage", "tool_call", "tool_call", "finish"]);
        assert_eq!(frames[1], r#"{"data":{"cache_read_tokens":2,"completion_tokens":7,"prompt_tokens":5},"type":"usage"}"#);
        assert_eq!(frames[2], r#"{"data":{"arguments":"{\"x\":1}","id":"a","name":"one"},"type":"tool_call"}"#);
        assert_eq!(frames[3], r#"{"data":{"arguments":"{}","id":"b","name":"two"},"type":"tool_call"}"#);
        assert_eq!(frames[4], r#"{"data":"tool_calls","type":"finish"}"#);
        assert!(m.end().is_empty());
    }

    #[test]
    fn tool_names_travel_in_the_form_the_api_accepts_and_come_back_as_declared() {
        let args = json!({
            "messages": [{"role": "assistant", "content": "", "toolCalls": [{"id": "c", "name": "@velquine.core:file.list", "arguments": "{}"}]}],
            "options": {"tools": [{"name": "@velquine.core:file.list"}, {"name": "@velquine/core:file.list"}, {"name": "plain_name"}]}
        });
        let names = ToolNames::of_request(&args);
        let body = request_body(&args, &names);
        let wire: Vec<&str> = body["tools"].as_array().unwrap().iter().map(|t| t["function"]["name"].as_str().unwrap()).collect();
        assert_eq!(wire, ["_velquine_core_file_list", "_velquine_core_file_list_2", "plain_name"]);
        assert_eq!(body["messages"][0]["tool_calls"][0]["function"]["name"], "_velquine_core_file_list");
        let mut m = ChunkMapper::new(names);
        m.event(r#"{"choices":[{"delta":{"tool_calls":[{"index":0,"id":"x","function":{"name":"_velquine_core_file_list_2","arguments":"{}"}}]}}]}"#);
        let frames = m.event("[DONE]");
        assert_eq!(frames[0], r#"{"data":{"arguments":"{}","id":"x","name":"@velquine/core:file.list"},"type":"tool_call"}"#);
    }

    #[test]
    fn reasoning_deltas_become_thoughts_and_a_finish_reason_without_done_still_finishes() {
        let mut m = ChunkMapper::default();
        let mut frames = m.event(r#"{"choices":[{"delta":{"reasoning_content":"hmm","content":""}}]}"#);
        frames.extend(m.event(r#"{"choices":[{"delta":{"content":"ok"},"finish_reason":"length"}]}"#));
        frames.extend(m.end());
        assert_eq!(kinds(&frames), ["thought", "content", "finish"]);
        assert_eq!(frames[2], r#"{"data":"length","type":"finish"}"#);
    }

    #[test]
    fn a_stream_cut_before_its_end_is_an_error() {
        let mut m = ChunkMapper::default();
        assert_eq!(kinds(&m.event(r#"{"choices":[{"delta":{"content":"par"}}]}"#)), ["content"]);
        assert_eq!(kinds(&m.end()), ["error"]);
    }

    #[test]
    fn upstream_status_messages() {
        assert_eq!(
            upstream_status_message(500, r#"{"error":{"message":"boom"}}"#),
            r#"上游返回 HTTP 500: boom（body={"error":{"message":"boom"}}）"#
        );
        assert_eq!(upstream_status_message(502, ""), "上游返回 HTTP 502");
        assert_eq!(upstream_status_message(404, "not here"), "上游返回 HTTP 404（body=not here）");
    }
}
