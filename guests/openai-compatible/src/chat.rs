//! The chat-completions exchange: the request built from the daemon's inference
//! document, and the streamed chunks turned into model-event frames.

use serde::de::{self, Deserialize, Deserializer, MapAccess, SeqAccess, Visitor};
use serde_json::value::RawValue;
use serde_json::{json, Value};
use std::borrow::Cow;
use std::collections::HashMap;
use std::hash::{BuildHasherDefault, Hasher};
use std::marker::PhantomData;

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
pub fn headers(has_credential: bool, accept: &str) -> Vec<(String, String)> {
    let mut headers = vec![
        ("Content-Type".to_owned(), "application/json".to_owned()),
        ("Accept".to_owned(), accept.to_owned()),
    ];
    if has_credential {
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
    to_wire: NameMap,
    to_original: NameMap,
}

/// Hashed rather than ordered: the names share long prefixes ("@velquine.core:"), which each
/// comparison of an ordered map reads again.
type NameMap = HashMap<String, String, BuildHasherDefault<NameHasher>>;

/// A word-at-a-time multiplicative hash (FxHash's): the names come from the daemon, so they need
/// no keyed hash, and SipHash took longer than the rest of the name lookups.
#[derive(Default)]
struct NameHasher(u64);

impl Hasher for NameHasher {
    fn write(&mut self, bytes: &[u8]) {
        for chunk in bytes.chunks(8) {
            let mut word = [0; 8];
            word[..chunk.len()].copy_from_slice(chunk);
            self.0 = (self.0.rotate_left(5) ^ u64::from_le_bytes(word)).wrapping_mul(0x517c_c1b7_2722_0a95);
        }
    }

    fn finish(&self) -> u64 {
        // The table picks buckets with the low bits, which the multiplication mixes least.
        self.0.rotate_left(26)
    }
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
    /// The wire names of the declared tools, in their order.
    pub fn of_tools(tools: &[ToolDecl]) -> ToolNames {
        let map = || NameMap::with_capacity_and_hasher(tools.len(), Default::default());
        let mut names = ToolNames { to_wire: map(), to_original: map() };
        for name in tools.iter().filter_map(|t| t.name.as_deref()) {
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

    pub fn wire(&self, name: &str) -> Cow<'_, str> {
        self.to_wire.get(name).map_or_else(|| Cow::Owned(wire_form(name)), |wire| Cow::Borrowed(wire.as_str()))
    }

    pub fn original(&self, wire: &str) -> String {
        self.to_original.get(wire).cloned().unwrap_or_else(|| wire.to_owned())
    }
}

/// Text of the document: borrowed where its JSON string had no escapes (it then needs none when
/// written again), decoded where it had some.
type Text<'a> = Cow<'a, str>;

/// A string value, or None for a value of another type (read all the same).
struct Str<'a>(Option<Text<'a>>);

/// An object's members, read by `Members::member`; a value of another type is read and stands
/// for an empty object.
struct Obj<T>(T);

/// An array's elements; a value of another type is read and stands for an empty array.
struct List<T>(Vec<T>);

trait Members<'de>: Default {
    /// Reads the value of the member `key` (the last of a repeated member wins, as in a JSON value).
    fn member<S: Source<'de>>(&mut self, key: &str, value: &mut S) -> Result<(), S::Error>;
}

/// Where the value of a member comes from: serde_json's reading of the object that holds it, or
/// a `Walk` of the document's outer objects.
trait Source<'de> {
    type Error: de::Error;
    fn read<T: Deserialize<'de>>(&mut self) -> Result<T, Self::Error>;
}

impl<'de, A: MapAccess<'de>> Source<'de> for A {
    type Error = A::Error;
    fn read<T: Deserialize<'de>>(&mut self) -> Result<T, A::Error> {
        self.next_value()
    }
}

/// The visitor of `Str`, `Obj` and `List`: each takes its own shape of value; any other value is
/// read in full (so a document with text no JSON value can hold is refused wherever it is) and
/// stands for an absent member.
struct Lenient<T>(PhantomData<T>);

macro_rules! other_shapes_are_absent {
    ($absent:expr) => {
        fn visit_bool<E: de::Error>(self, _: bool) -> Result<Self::Value, E> {
            Ok($absent)
        }
        fn visit_i64<E: de::Error>(self, _: i64) -> Result<Self::Value, E> {
            Ok($absent)
        }
        fn visit_u64<E: de::Error>(self, _: u64) -> Result<Self::Value, E> {
            Ok($absent)
        }
        fn visit_f64<E: de::Error>(self, _: f64) -> Result<Self::Value, E> {
            Ok($absent)
        }
        fn visit_unit<E: de::Error>(self) -> Result<Self::Value, E> {
            Ok($absent)
        }
    };
}

fn skip_seq<'de, A: SeqAccess<'de>>(mut seq: A) -> Result<(), A::Error> {
    while seq.next_element::<Value>()?.is_some() {}
    Ok(())
}

fn skip_map<'de, A: MapAccess<'de>>(mut map: A) -> Result<(), A::Error> {
    while map.next_entry::<String, Value>()?.is_some() {}
    Ok(())
}

impl<'de> Deserialize<'de> for Str<'de> {
    fn deserialize<D: Deserializer<'de>>(deserializer: D) -> Result<Self, D::Error> {
        deserializer.deserialize_any(Lenient::<Str<'de>>(PhantomData))
    }
}

impl<'de> Visitor<'de> for Lenient<Str<'de>> {
    type Value = Str<'de>;
    fn expecting(&self, f: &mut std::fmt::Formatter) -> std::fmt::Result {
        f.write_str("any JSON value")
    }
    other_shapes_are_absent!(Str(None));
    fn visit_borrowed_str<E: de::Error>(self, text: &'de str) -> Result<Str<'de>, E> {
        Ok(Str(Some(Cow::Borrowed(text))))
    }
    fn visit_str<E: de::Error>(self, text: &str) -> Result<Str<'de>, E> {
        Ok(Str(Some(Cow::Owned(text.to_owned()))))
    }
    fn visit_string<E: de::Error>(self, text: String) -> Result<Str<'de>, E> {
        Ok(Str(Some(Cow::Owned(text))))
    }
    fn visit_seq<A: SeqAccess<'de>>(self, seq: A) -> Result<Str<'de>, A::Error> {
        skip_seq(seq).map(|()| Str(None))
    }
    fn visit_map<A: MapAccess<'de>>(self, map: A) -> Result<Str<'de>, A::Error> {
        skip_map(map).map(|()| Str(None))
    }
}

impl<'de, T: Members<'de>> Deserialize<'de> for Obj<T> {
    fn deserialize<D: Deserializer<'de>>(deserializer: D) -> Result<Self, D::Error> {
        deserializer.deserialize_any(Lenient::<Obj<T>>(PhantomData))
    }
}

impl<'de, T: Members<'de>> Visitor<'de> for Lenient<Obj<T>> {
    type Value = Obj<T>;
    fn expecting(&self, f: &mut std::fmt::Formatter) -> std::fmt::Result {
        f.write_str("any JSON value")
    }
    other_shapes_are_absent!(Obj(T::default()));
    fn visit_str<E: de::Error>(self, _: &str) -> Result<Obj<T>, E> {
        Ok(Obj(T::default()))
    }
    fn visit_seq<A: SeqAccess<'de>>(self, seq: A) -> Result<Obj<T>, A::Error> {
        skip_seq(seq).map(|()| Obj(T::default()))
    }
    fn visit_map<A: MapAccess<'de>>(self, mut map: A) -> Result<Obj<T>, A::Error> {
        let mut members = T::default();
        while let Some(Str(key)) = map.next_key::<Str<'de>>()? {
            members.member(key.as_deref().unwrap_or_default(), &mut map)?;
        }
        Ok(Obj(members))
    }
}

impl<'de, T: Deserialize<'de>> Deserialize<'de> for List<T> {
    fn deserialize<D: Deserializer<'de>>(deserializer: D) -> Result<Self, D::Error> {
        deserializer.deserialize_any(Lenient::<List<T>>(PhantomData))
    }
}

impl<'de, T: Deserialize<'de>> Visitor<'de> for Lenient<List<T>> {
    type Value = List<T>;
    fn expecting(&self, f: &mut std::fmt::Formatter) -> std::fmt::Result {
        f.write_str("any JSON value")
    }
    other_shapes_are_absent!(List(Vec::new()));
    fn visit_str<E: de::Error>(self, _: &str) -> Result<List<T>, E> {
        Ok(List(Vec::new()))
    }
    fn visit_seq<A: SeqAccess<'de>>(self, mut seq: A) -> Result<List<T>, A::Error> {
        let mut items = Vec::with_capacity(seq.size_hint().unwrap_or(0));
        while let Some(item) = seq.next_element()? {
            items.push(item);
        }
        Ok(List(items))
    }
    fn visit_map<A: MapAccess<'de>>(self, map: A) -> Result<List<T>, A::Error> {
        skip_map(map).map(|()| List(Vec::new()))
    }
}

fn objects<T>(list: List<Obj<T>>) -> Vec<T> {
    list.0.into_iter().map(|Obj(item)| item).collect()
}

/// A message of the conversation.
#[derive(Default)]
struct Message<'a> {
    role: Option<Text<'a>>,
    content: Option<Text<'a>>,
    images: Vec<Image<'a>>,
    tool_calls: Vec<ToolCall<'a>>,
    tool_call_id: Option<Text<'a>>,
    name: Option<Text<'a>>,
}

#[derive(Default)]
struct Image<'a> {
    media_type: Option<Text<'a>>,
    data: Option<Text<'a>>,
}

#[derive(Default)]
struct ToolCall<'a> {
    id: Option<Text<'a>>,
    name: Option<Text<'a>>,
    arguments: Option<Text<'a>>,
}

impl<'de> Members<'de> for Message<'de> {
    fn member<S: Source<'de>>(&mut self, key: &str, value: &mut S) -> Result<(), S::Error> {
        match key {
            "role" => self.role = value.read::<Str>()?.0,
            "content" => self.content = value.read::<Str>()?.0,
            "images" => self.images = objects(value.read()?),
            "toolCalls" => self.tool_calls = objects(value.read()?),
            "toolCallId" => self.tool_call_id = value.read::<Str>()?.0,
            "name" => self.name = value.read::<Str>()?.0,
            _ => drop(value.read::<Value>()?),
        }
        Ok(())
    }
}

impl<'de> Members<'de> for Image<'de> {
    fn member<S: Source<'de>>(&mut self, key: &str, value: &mut S) -> Result<(), S::Error> {
        match key {
            "mediaType" => self.media_type = value.read::<Str>()?.0,
            "dataBase64" => self.data = value.read::<Str>()?.0,
            _ => drop(value.read::<Value>()?),
        }
        Ok(())
    }
}

impl<'de> Members<'de> for ToolCall<'de> {
    fn member<S: Source<'de>>(&mut self, key: &str, value: &mut S) -> Result<(), S::Error> {
        match key {
            "id" => self.id = value.read::<Str>()?.0,
            "name" => self.name = value.read::<Str>()?.0,
            "arguments" => self.arguments = value.read::<Str>()?.0,
            _ => drop(value.read::<Value>()?),
        }
        Ok(())
    }
}

/// A tool the inference document declares. Its parameter schema stays the text it came as:
/// the schemas are most of a request, and most go to the service unchanged.
#[derive(Default)]
pub struct ToolDecl<'a> {
    name: Option<Text<'a>>,
    description: Option<Text<'a>>,
    schema: Option<Schema<'a>>,
}

impl<'de> Members<'de> for ToolDecl<'de> {
    fn member<S: Source<'de>>(&mut self, key: &str, value: &mut S) -> Result<(), S::Error> {
        match key {
            "name" => self.name = value.read::<Str>()?.0,
            "description" => self.description = value.read::<Str>()?.0,
            "parametersSchema" => self.schema = Some(Schema::read(value.read()?)?),
            _ => drop(value.read::<Value>()?),
        }
        Ok(())
    }
}

/// A parameter schema: its text when serde_json would write it back byte for byte, else
/// (and so with the same checks as any other member) its value.
enum Schema<'a> {
    /// The text, and whether one of its strings holds the credential placeholder.
    Verbatim(&'a str, bool),
    Parsed(Value),
}

impl<'a> Schema<'a> {
    fn read<E: de::Error>(raw: &'a RawValue) -> Result<Schema<'a>, E> {
        if let Some(placeholder) = scan_verbatim(raw.get()) {
            return Ok(Schema::Verbatim(raw.get(), placeholder));
        }
        serde_json::from_str(raw.get()).map(Schema::Parsed).map_err(E::custom)
    }
}

/// The members of "options" the request uses.
#[derive(Default)]
struct Options<'a> {
    system_prompt: Option<Text<'a>>,
    temperature: Option<Value>,
    max_tokens: Option<u64>,
    reasoning_effort: Option<Text<'a>>,
    service_tier: Option<Text<'a>>,
    tools: Vec<ToolDecl<'a>>,
}

impl<'de> Members<'de> for Options<'de> {
    fn member<S: Source<'de>>(&mut self, key: &str, value: &mut S) -> Result<(), S::Error> {
        match key {
            "systemPrompt" => self.system_prompt = value.read::<Str>()?.0,
            "temperature" => self.temperature = Some(value.read::<Value>()?).filter(Value::is_number),
            "maxTokens" => self.max_tokens = value.read::<Value>()?.as_u64(),
            "reasoningEffort" => self.reasoning_effort = value.read::<Str>()?.0,
            "serviceTier" => self.service_tier = value.read::<Str>()?.0,
            "tools" => self.tools = objects(value.read()?),
            _ => drop(value.read::<Value>()?),
        }
        Ok(())
    }
}

/// The inference document, as far as the request needs it; its text stays where it is, in the
/// input. Read as leniently as a plain JSON value: a member of an unexpected type counts as
/// absent, and a document that is not JSON as empty.
#[derive(Default)]
pub struct Inference<'a> {
    base_url: Option<Text<'a>>,
    has_credential: bool,
    model_id: Option<Text<'a>>,
    messages: Vec<Message<'a>>,
    options: Options<'a>,
    /// The length of the document, about that of the request.
    len: usize,
}

impl<'de> Members<'de> for Inference<'de> {
    fn member<S: Source<'de>>(&mut self, key: &str, value: &mut S) -> Result<(), S::Error> {
        match key {
            "baseUrl" => self.base_url = value.read::<Str>()?.0,
            "hasCredential" => self.has_credential = value.read::<Value>()?.as_bool().unwrap_or(false),
            "modelId" => self.model_id = value.read::<Str>()?.0,
            "messages" => self.messages = objects(value.read()?),
            "options" => self.options = value.read::<Obj<Options>>()?.0,
            _ => drop(value.read::<Value>()?),
        }
        Ok(())
    }
}

impl<'a> Inference<'a> {
    pub fn parse(input: &'a str) -> Inference<'a> {
        let doc = Walk::document(input).unwrap_or_else(|| Inference::read_whole(input));
        Inference { len: input.len(), ..doc }
    }

    /// The document read by serde_json as one value.
    fn read_whole(input: &'a str) -> Inference<'a> {
        let mut de = serde_json::Deserializer::from_str(input);
        match Obj::<Inference>::deserialize(&mut de).and_then(|read| de.end().map(|()| read)) {
            Ok(Obj(doc)) => doc,
            Err(_) => Inference::default(),
        }
    }

    pub fn base_url(&self) -> Option<&str> {
        self.base_url.as_deref()
    }

    pub fn has_credential(&self) -> bool {
        self.has_credential
    }

    pub fn tools(&self) -> &[ToolDecl<'a>] {
        &self.options.tools
    }
}

/// A reading of the document's outer objects (the document, its options, their tools) in place,
/// each of their other values read by serde_json: the tool schemas, most of the text, are then
/// read once, by the checks of `canonical_value`, where serde_json read them first to find their
/// end. Only for documents whose schemas are all verbatim and whose outer keys have no escapes;
/// for any other, and any that is not JSON, `document` gives None and serde_json reads the whole
/// document. Each value is read on its own, so its nesting is not added to that of the objects
/// around it: the one difference, a value nested 125 to 128 levels deep is read here and refused
/// there.
struct Walk<'a> {
    text: &'a str,
    at: usize,
}

impl<'a> Walk<'a> {
    fn document(text: &'a str) -> Option<Inference<'a>> {
        let mut walk = Walk { text, at: 0 };
        let mut doc = Inference::default();
        walk.object(|walk, key| match key {
            "options" => walk.options().map(|options| doc.options = options),
            _ => doc.member(key, walk).ok(),
        })?;
        (walk.peek().is_none()).then_some(doc)
    }

    fn options(&mut self) -> Option<Options<'a>> {
        let mut options = Options::default();
        self.object(|walk, key| match key {
            "tools" => walk.tools().map(|tools| options.tools = tools),
            _ => options.member(key, walk).ok(),
        })?;
        Some(options)
    }

    fn tools(&mut self) -> Option<Vec<ToolDecl<'a>>> {
        let mut tools = Vec::new();
        self.array(|walk| {
            let mut tool = ToolDecl::default();
            walk.object(|walk, key| match key {
                "parametersSchema" => walk.schema().map(|schema| tool.schema = Some(schema)),
                _ => tool.member(key, walk).ok(),
            })?;
            tools.push(tool);
            Some(())
        })?;
        Some(tools)
    }

    fn schema(&mut self) -> Option<Schema<'a>> {
        self.peek()?;
        let (start, mut placeholder) = (self.at, false);
        canonical_value(self.text.as_bytes(), &mut self.at, 0, &mut placeholder)
            .then(|| Schema::Verbatim(&self.text[start..self.at], placeholder))
    }

    /// An object's members, each key handed to `member` with the walk at its value.
    fn object(&mut self, mut member: impl FnMut(&mut Self, &'a str) -> Option<()>) -> Option<()> {
        self.eat(b'{')?;
        if self.eat(b'}').is_some() {
            return Some(());
        }
        loop {
            self.eat(b'"')?;
            let start = self.at;
            self.at = find(self.text.as_bytes(), start, Sought::Escaped);
            let key = &self.text[start..self.at];
            (self.text.as_bytes().get(self.at) == Some(&b'"')).then(|| self.at += 1)?;
            self.eat(b':')?;
            member(self, key)?;
            if self.eat(b'}').is_some() {
                return Some(());
            }
            self.eat(b',')?;
        }
    }

    fn array(&mut self, mut element: impl FnMut(&mut Self) -> Option<()>) -> Option<()> {
        self.eat(b'[')?;
        if self.eat(b']').is_some() {
            return Some(());
        }
        loop {
            element(self)?;
            if self.eat(b']').is_some() {
                return Some(());
            }
            self.eat(b',')?;
        }
    }

    /// The next byte after JSON whitespace.
    fn peek(&mut self) -> Option<u8> {
        let b = self.text.as_bytes();
        while matches!(b.get(self.at), Some(b' ' | b'\t' | b'\n' | b'\r')) {
            self.at += 1;
        }
        b.get(self.at).copied()
    }

    fn eat(&mut self, byte: u8) -> Option<()> {
        (self.peek()? == byte).then(|| self.at += 1)
    }
}

impl<'a> Source<'a> for Walk<'a> {
    type Error = serde_json::Error;
    fn read<T: Deserialize<'a>>(&mut self) -> Result<T, serde_json::Error> {
        let text = &self.text[self.at..];
        let mut values = serde_json::StreamDeserializer::<_, T>::new(serde_json::de::StrRead::new(text));
        let value = values.next().unwrap_or_else(|| Err(de::Error::custom("a value is missing")))?;
        self.at += values.byte_offset();
        Ok(value)
    }
}

/// Whether serde_json writes the JSON text `raw` back byte for byte once parsed: compact,
/// integers only, object keys without escapes in strictly ascending order, and only the
/// escapes serde_json writes itself. Anything else is parsed and written again.
pub fn verbatim(raw: &str) -> bool {
    scan_verbatim(raw).is_some()
}

/// Whether `raw` is verbatim, and then whether one of its strings holds the credential
/// placeholder: found in the same pass, so the schemas need no second one.
fn scan_verbatim(raw: &str) -> Option<bool> {
    let b = raw.as_bytes();
    let (mut i, mut placeholder) = (0, false);
    (canonical_value(b, &mut i, 0, &mut placeholder) && i == b.len()).then_some(placeholder)
}

fn canonical_value(b: &[u8], i: &mut usize, depth: usize, placeholder: &mut bool) -> bool {
    if depth > 100 {
        return false;
    }
    match b.get(*i) {
        Some(b'{') => {
            *i += 1;
            if b.get(*i) == Some(&b'}') {
                *i += 1;
                return true;
            }
            let mut previous: Option<&[u8]> = None;
            loop {
                let start = *i + 1;
                if b.get(*i) != Some(&b'"') || canonical_string(b, i, placeholder) != Some(false) {
                    return false;
                }
                let key = &b[start..*i - 1];
                if previous.is_some_and(|p| p >= key) {
                    return false;
                }
                previous = Some(key);
                if b.get(*i) != Some(&b':') {
                    return false;
                }
                *i += 1;
                if !canonical_value(b, i, depth + 1, placeholder) {
                    return false;
                }
                match b.get(*i) {
                    Some(b',') => *i += 1,
                    Some(b'}') => {
                        *i += 1;
                        return true;
                    }
                    _ => return false,
                }
            }
        }
        Some(b'[') => {
            *i += 1;
            if b.get(*i) == Some(&b']') {
                *i += 1;
                return true;
            }
            loop {
                if !canonical_value(b, i, depth + 1, placeholder) {
                    return false;
                }
                match b.get(*i) {
                    Some(b',') => *i += 1,
                    Some(b']') => {
                        *i += 1;
                        return true;
                    }
                    _ => return false,
                }
            }
        }
        Some(b'"') => canonical_string(b, i, placeholder).is_some(),
        Some(b't') if b[*i..].starts_with(b"true") => {
            *i += 4;
            true
        }
        Some(b'f') if b[*i..].starts_with(b"false") => {
            *i += 5;
            true
        }
        Some(b'n') if b[*i..].starts_with(b"null") => {
            *i += 4;
            true
        }
        Some(b'-' | b'0'..=b'9') => {
            let negative = b[*i] == b'-';
            if negative {
                *i += 1;
            }
            let start = *i;
            while b.get(*i).is_some_and(u8::is_ascii_digit) {
                *i += 1;
            }
            let digits = &b[start..*i];
            // Whole numbers that fit the integer types read back as themselves; "-0", fractions
            // and exponents do not.
            let fits = if negative { digits.len() <= 18 && digits != b"0" } else { digits.len() <= 19 };
            fits && !digits.is_empty() && (digits.len() == 1 || digits[0] != b'0')
                && !matches!(b.get(*i), Some(b'.' | b'e' | b'E'))
        }
        _ => false,
    }
}

/// A string at `b[*i]` (its opening quote) with only the escapes serde_json writes: the short
/// ones and \u00XX (lower-case) for the other control characters, and then whether it has any.
/// Moves past the closing quote; notes a credential placeholder in it. Built with the vector
/// instructions of `find`, so that its search is inlined: most strings of a schema are short.
#[cfg_attr(target_arch = "wasm32", target_feature(enable = "simd128"))]
fn canonical_string(b: &[u8], i: &mut usize, placeholder: &mut bool) -> Option<bool> {
    *i += 1;
    let mut escaped = false;
    loop {
        *i = find(b, *i, Sought::EscapedOr(PLACEHOLDER.as_bytes()[0]));
        match b.get(*i) {
            None => return None,
            Some(b'"') => {
                *i += 1;
                return Some(escaped);
            }
            Some(b'\\') => match b.get(*i + 1) {
                Some(b'"' | b'\\' | b'b' | b'f' | b'n' | b'r' | b't') => {
                    escaped = true;
                    *i += 2;
                }
                Some(b'u') => {
                    let hex = b.get(*i + 2..*i + 6)?;
                    let lower_hex = |c: &u8| c.is_ascii_digit() || (b'a'..=b'f').contains(c);
                    if &hex[..2] != b"00" || !hex.iter().all(lower_hex) {
                        return None;
                    }
                    let code = u8::from_str_radix(std::str::from_utf8(&hex[2..]).unwrap_or("zz"), 16).unwrap_or(0xff);
                    if code >= 0x20 || matches!(code, 0x08 | 0x09 | 0x0a | 0x0c | 0x0d) {
                        return None;
                    }
                    escaped = true;
                    *i += 6;
                }
                _ => return None,
            },
            Some(0..=0x1f) => return None,
            Some(_) => {
                *placeholder |= b[*i..].starts_with(PLACEHOLDER.as_bytes());
                *i += 1;
            }
        }
    }
}

/// Bytes searched for in text, sixteen at a time: the schemas and the request are tens of KB.
#[derive(Clone, Copy)]
enum Sought {
    Byte(u8),
    /// The bytes a JSON string must escape: quote, backslash and control characters.
    Escaped,
    /// Those, and one more.
    EscapedOr(u8),
}

impl Sought {
    fn has(self, byte: u8) -> bool {
        let escaped = matches!(byte, b'"' | b'\\' | 0..=0x1f);
        match self {
            Sought::Byte(wanted) => byte == wanted,
            Sought::Escaped => escaped,
            Sought::EscapedOr(also) => escaped || byte == also,
        }
    }
}

/// Bit k set when byte k of `block` is sought. WebAssembly compares the sixteen bytes at once.
#[cfg(target_arch = "wasm32")]
#[target_feature(enable = "simd128")]
fn block_mask(block: &[u8; 16], sought: Sought) -> u32 {
    use core::arch::wasm32::*;
    // SAFETY: `block` holds the 16 bytes read, and v128 loads take any alignment.
    let v = unsafe { v128_load(block.as_ptr().cast()) };
    let is = |byte: u8| u8x16_eq(v, u8x16_splat(byte));
    let escaped = || v128_or(v128_or(is(b'"'), is(b'\\')), u8x16_lt(v, u8x16_splat(0x20)));
    let hits = match sought {
        Sought::Byte(wanted) => is(wanted),
        Sought::Escaped => escaped(),
        Sought::EscapedOr(also) => v128_or(escaped(), is(also)),
    };
    u32::from(u8x16_bitmask(hits))
}

/// The same for the native builds of the tests and tools.
#[cfg(not(target_arch = "wasm32"))]
fn block_mask(block: &[u8; 16], sought: Sought) -> u32 {
    block.iter().enumerate().fold(0, |mask, (k, &byte)| mask | u32::from(sought.has(byte)) << k)
}

/// The position of the first sought byte in `b` at or after `from`, or `b.len()`.
#[cfg_attr(target_arch = "wasm32", target_feature(enable = "simd128"))]
fn find(b: &[u8], from: usize, sought: Sought) -> usize {
    let mut i = from;
    while let Some(block) = b.get(i..i + 16) {
        let mask = block_mask(block.try_into().unwrap(), sought);
        if mask != 0 {
            return i + mask.trailing_zeros() as usize;
        }
        i += 16;
    }
    while i < b.len() && !sought.has(b[i]) {
        i += 1;
    }
    i.min(b.len())
}

/// The chat-completions request body for the inference document `doc`: compact JSON text with
/// sorted keys, as a serde_json value of the same members would be written, written at once into
/// a buffer of about the size it will need. Text without escapes is copied as it stands, and
/// most tool schemas are copied without being parsed.
pub fn request_body(doc: &Inference, names: &ToolNames) -> String {
    let options = &doc.options;
    let mut out = String::with_capacity(doc.len + doc.len / 8 + 256);
    // Whether the body holds the credential placeholder, as far as `checked`.
    let (mut placeholder, mut checked) = (false, 0);
    out.push('{');
    if let Some(n) = options.max_tokens {
        out.push_str("\"max_tokens\":");
        out.push_str(&n.to_string());
        out.push(',');
    }
    out.push_str("\"messages\":[");
    let system = options.system_prompt.as_ref().filter(|s| !s.trim().is_empty());
    if let Some(system) = system {
        out.push_str("{\"content\":");
        write_text(&mut out, system);
        out.push_str(",\"role\":\"system\"}");
    }
    for (i, m) in doc.messages.iter().enumerate() {
        if i > 0 || system.is_some() {
            out.push(',');
        }
        write_message(&mut out, m, names);
    }
    out.push_str("],\"model\":");
    write_str(&mut out, doc.model_id.as_deref().unwrap_or_default());
    for (key, value) in [("reasoning_effort", &options.reasoning_effort), ("service_tier", &options.service_tier)] {
        if let Some(value) = value.as_deref().map(str::trim).filter(|s| !s.is_empty()) {
            out.push_str(",\"");
            out.push_str(key);
            out.push_str("\":");
            write_str(&mut out, value);
        }
    }
    out.push_str(",\"stream\":true,\"stream_options\":{\"include_usage\":true}");
    if let Some(t) = &options.temperature {
        out.push_str(",\"temperature\":");
        write_json(&mut out, t);
    }
    if !options.tools.is_empty() {
        out.push_str(",\"tools\":[");
        for (i, tool) in options.tools.iter().enumerate() {
            if i > 0 {
                out.push(',');
            }
            out.push_str("{\"function\":{");
            if let Some(description) = &tool.description {
                out.push_str("\"description\":");
                write_text(&mut out, description);
                out.push(',');
            }
            out.push_str("\"name\":");
            write_str(&mut out, &names.wire(tool.name.as_deref().unwrap_or_default()));
            out.push_str(",\"parameters\":");
            match &tool.schema {
                Some(Schema::Verbatim(raw, holds)) if raw.starts_with('{') => {
                    // The placeholder stands only inside a string, never across the schema's ends.
                    placeholder |= *holds || holds_placeholder(&out.as_bytes()[checked..], PLACEHOLDER.as_bytes());
                    out.push_str(raw);
                    checked = out.len();
                }
                Some(Schema::Parsed(schema)) if schema.is_object() => write_json(&mut out, schema),
                _ => out.push_str(r#"{"type":"object"}"#),
            }
            out.push_str("},\"type\":\"function\"}");
        }
        out.push(']');
    }
    out.push('}');
    placeholder |= holds_placeholder(&out.as_bytes()[checked..], PLACEHOLDER.as_bytes());
    shield_placeholder(out, placeholder)
}

/// One message of the conversation in the service's form.
fn write_message(out: &mut String, m: &Message, names: &ToolNames) {
    let content = m.content.as_ref().unwrap_or(&Cow::Borrowed(""));
    out.push_str("{\"content\":");
    if !m.images.is_empty() {
        out.push_str("[{\"text\":");
        write_text(out, content);
        out.push_str(",\"type\":\"text\"}");
        for image in &m.images {
            out.push_str(",{\"image_url\":{\"url\":\"data:");
            write_str_contents(out, image.media_type.as_deref().unwrap_or("application/octet-stream"));
            out.push_str(";base64,");
            write_str_contents(out, image.data.as_deref().unwrap_or_default());
            out.push_str("\"},\"type\":\"image_url\"}");
        }
        out.push(']');
    } else if content.is_empty() && !m.tool_calls.is_empty() {
        // An assistant turn that only calls tools has no text.
        out.push_str("null");
    } else {
        write_text(out, content);
    }
    if let Some(name) = &m.name {
        out.push_str(",\"name\":");
        write_text(out, name);
    }
    out.push_str(",\"role\":");
    write_text(out, m.role.as_ref().unwrap_or(&Cow::Borrowed("user")));
    if let Some(id) = &m.tool_call_id {
        out.push_str(",\"tool_call_id\":");
        write_text(out, id);
    }
    if !m.tool_calls.is_empty() {
        out.push_str(",\"tool_calls\":[");
        for (i, call) in m.tool_calls.iter().enumerate() {
            if i > 0 {
                out.push(',');
            }
            out.push_str("{\"function\":{\"arguments\":");
            write_text(out, call.arguments.as_ref().unwrap_or(&Cow::Borrowed("{}")));
            out.push_str(",\"name\":");
            write_str(out, &names.wire(call.name.as_deref().unwrap_or_default()));
            out.push_str("},\"id\":");
            write_text(out, call.id.as_ref().unwrap_or(&Cow::Borrowed("")));
            out.push_str(",\"type\":\"function\"}");
        }
        out.push(']');
    }
    out.push('}');
}

/// Appends text of the document as a JSON string. Text borrowed from the document had no
/// escapes there, so it holds nothing to escape: no quote, backslash or control character.
fn write_text(out: &mut String, text: &Text) {
    match text {
        Cow::Borrowed(text) => {
            out.push('"');
            out.push_str(text);
            out.push('"');
        }
        Cow::Owned(text) => write_str(out, text),
    }
}

/// Appends `text` as a JSON string, with the escapes serde_json writes.
fn write_str(out: &mut String, text: &str) {
    out.push('"');
    write_str_contents(out, text);
    out.push('"');
}

fn write_str_contents(out: &mut String, text: &str) {
    const HEX: &[u8; 16] = b"0123456789abcdef";
    let mut copied = 0;
    loop {
        let i = find(text.as_bytes(), copied, Sought::Escaped);
        out.push_str(&text[copied..i]);
        let Some(&b) = text.as_bytes().get(i) else { return };
        copied = i + 1;
        let short = match b {
            b'"' => "\\\"",
            b'\\' => "\\\\",
            b'\n' => "\\n",
            b'\r' => "\\r",
            b'\t' => "\\t",
            0x08 => "\\b",
            0x0c => "\\f",
            _ => {
                out.push_str("\\u00");
                out.push(HEX[usize::from(b >> 4)] as char);
                out.push(HEX[usize::from(b & 0xf)] as char);
                continue;
            }
        };
        out.push_str(short);
    }
}

/// The host puts the credential wherever the request holds its placeholder, the body included.
/// Text of the conversation must never get the key (a pasted placeholder, or a fetched page
/// asking the model to repeat it), so each placeholder in the body is written with its first
/// brace escaped: the service reads the same JSON value, and the host finds nothing to replace.
/// The placeholder can only stand inside a string there, and a backslash right before a brace
/// is always the end of an escaped backslash, so the escape never changes what precedes it.
/// `found` says whether the body holds one: the verbatim schemas were scanned as they were read.
fn shield_placeholder(text: String, found: bool) -> String {
    if found {
        text.replace(PLACEHOLDER, "\\u007b{credential}}")
    } else {
        text
    }
}

const PLACEHOLDER: &str = "{{credential}}";

/// Whether `text` holds `placeholder`, which starts with a brace: braces are few in the text.
fn holds_placeholder(text: &[u8], placeholder: &[u8]) -> bool {
    let mut i = 0;
    loop {
        i = find(text, i, Sought::Byte(placeholder[0]));
        if i >= text.len() {
            return false;
        }
        if text[i..].starts_with(placeholder) {
            return true;
        }
        i += 1;
    }
}

/// Appends `value` as compact JSON text.
fn write_json(out: &mut String, value: &Value) {
    use std::fmt::Write;
    // Writing into a String cannot fail.
    let _ = write!(out, "{value}");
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
    use serde_json::Map;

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
        let input = args.to_string();
        let doc = Inference::parse(&input);
        let names = ToolNames::of_tools(doc.tools());
        let body: Value = serde_json::from_str(&request_body(&doc, &names)).unwrap();
        let wire: Vec<&str> = body["tools"].as_array().unwrap().iter().map(|t| t["function"]["name"].as_str().unwrap()).collect();
        assert_eq!(wire, ["_velquine_core_file_list", "_velquine_core_file_list_2", "plain_name"]);
        assert_eq!(body["messages"][0]["tool_calls"][0]["function"]["name"], "_velquine_core_file_list");
        let mut m = ChunkMapper::new(names);
        m.event(r#"{"choices":[{"delta":{"tool_calls":[{"index":0,"id":"x","function":{"name":"_velquine_core_file_list_2","arguments":"{}"}}]}}]}"#);
        let frames = m.event("[DONE]");
        assert_eq!(frames[0], r#"{"data":{"arguments":"{}","id":"x","name":"@velquine/core:file.list"},"type":"tool_call"}"#);
    }

    /// The body exactly as a serde_json value of the same members would be written, whatever
    /// the document holds: schemas copied as they came or written again, odd members skipped.
    #[test]
    fn the_request_body_is_written_as_a_json_value_of_its_members_would_be() {
        let schema_cases = [
            r#"{"properties":{"path":{"description":"a \"quoted\"\n\u0001 path","type":"string"}},"required":["path"],"type":"object"}"#,
            r#"{"properties":{"n":{"maximum":9007199254740993,"minimum":-12,"type":"integer"}},"type":"object"}"#,
            r#"{"properties":{"x":{"minimum":0.5,"type":"number"}},"type":"object"}"#,
            r#"{"properties":{"x":{"maximum":1e+21,"minimum":1.5e-07}},"type":"object"}"#,
            r#"{"type":"object","properties":{}}"#,
            r#"{ "type" : "object" }"#,
            r#"{"a":1,"a":2}"#,
            r#"{"d":"\/ \u0041 \u00e9 \u001F é"}"#,
            r#"{"big":123456789012345678901234,"neg":-0,"negbig":-9223372036854775808}"#,
            r#"{"\u0062":1,"a":2}"#,
            r#"{"nested":[[],{},[{"z":null,"y":true,"x":false}]]}"#,
            r#"[1]"#,
            r#""text""#,
        ];
        let mut tools: Vec<Value> = schema_cases
            .iter()
            .enumerate()
            .map(|(i, schema)| {
                let mut tool = json!({ "name": format!("@x.y:t{i}"), "description": format!("tool {i} \u{7f}") });
                tool["parametersSchema"] = serde_json::from_str(schema).unwrap();
                tool
            })
            .collect();
        tools.extend([json!(3), json!({ "name": 5, "description": null }), json!({ "parametersSchema": {} })]);
        let mut documents: Vec<String> = vec![
            json!({
                "modelId": "m", "baseUrl": "http://127.0.0.1:1",
                "messages": [
                    {"role": "user", "content": "hi", "images": [{"mediaType": "image/png", "dataBase64": "AAA"}, {"x": 1}]},
                    {"role": "assistant", "content": "", "toolCalls": [{"id": "c1", "name": "@x.y:t0", "arguments": "{}"}, {"name": 5}, 7]},
                    {"role": "tool", "content": "r", "toolCallId": "c1", "name": "n"},
                    {"role": "user\n", "content": "q\"\\\n\u{1}\u{1f}\u{7f}é\t\r\u{8}\u{c}/", "name": "\"", "toolCallId": "\u{2}",
                     "images": [{"mediaType": "a\"b", "dataBase64": "\\"}]},
                    {"role": "assistant", "content": "\n", "toolCalls": [{"id": "\t", "name": "x\"y", "arguments": "{\"a\":\"\\n\"}"}]},
                    5,
                    {"content": 7, "role": null, "images": [], "toolCalls": []}
                ],
                "options": {"systemPrompt": "sys", "temperature": 0.7, "maxTokens": 10, "tools": tools,
                            "reasoningEffort": " high ", "serviceTier": " "}
            })
            .to_string(),
            json!({"modelId": 3, "options": {"systemPrompt": "  ", "maxTokens": -1, "temperature": "x", "tools": []}}).to_string(),
            json!({"options": {"tools": {"name": "x"}}}).to_string(),
            json!({"options": 5}).to_string(),
            "[1,2]".to_owned(),
            "not json".to_owned(),
        ];
        // The schemas as another writer may give them: exponents, escapes, spaces, unsorted keys.
        let raw_tools: Vec<String> =
            schema_cases.iter().map(|schema| format!(r#"{{"name":"t","parametersSchema":{schema}}}"#)).collect();
        documents.push(format!(r#"{{"modelId":"m","options":{{"tools":[{}]}}}}"#, raw_tools.join(",")));
        // Text no JSON value can hold (a lone surrogate) makes the whole document unreadable,
        // wherever it is.
        for member in [r#""parametersSchema":{"d":"\ud800"}"#, r#""x":["\udc00"]"#] {
            documents.push(format!(r#"{{"modelId":"m","options":{{"tools":[{{"name":"t",{member}}}]}}}}"#));
        }
        documents.push(r#"{"modelId":"m","options":{"tools":{"x":"\ud800"}}}"#.to_owned());
        // Escapes serde_json writes otherwise, in text of the conversation.
        documents.push(r#"{"messages":[{"role":"\u0075ser","content":"\/\u00e9\ud83d\ude00\u001F","name":"\u0022"}],"modelId":"\/m"}"#.to_owned());
        // Written by hand: spaces, duplicate members, unsorted keys.
        documents.push(
            r#"{ "options": {"tools": [{"name": "a", "name": "b", "parametersSchema": {"type": "object"}}, {"parametersSchema": {"b": 1, "a": 2}}]},
                "modelId": "m", "options": {"tools": [{"name": "z", "parametersSchema": {"type":"object"}}]} }"#
                .to_owned(),
        );
        for input in &documents {
            let args: Value = serde_json::from_str(input).unwrap_or(Value::Null);
            let expected = reference_body(&args).to_string();
            let doc = Inference::parse(input);
            let names = ToolNames::of_tools(doc.tools());
            assert_eq!(request_body(&doc, &names), expected, "{input}");
        }
    }

    /// The outer objects read in place give what serde_json's reading of the whole document gives,
    /// and any document unlike the usual ones is left to that reading.
    #[test]
    fn the_document_walk_reads_what_the_whole_reading_does_or_nothing() {
        let p = "{{credential}}";
        let schema = r#"{"properties":{"d":{"description":"a \"q\"\n\u0001 路径 {{credential}}","enum":[1,-2,true,null]}},"type":"object"}"#;
        let tool = format!(r#"{{"description":"d\n{p}","name":"@x.y:t","parametersSchema":{schema}}}"#);
        let message = r#"{"content":"q\"\u00e9","images":[{"dataBase64":"AA","mediaType":"image/png"}],"role":"user","x":[[{}]]}"#;
        let read = [
            format!(r#"{{"hasCredential":true,"messages":[{message}],"modelId":"m","options":{{"maxTokens":5,"temperature":0.5,"tools":[{tool},{tool}]}}}}"#),
            format!(r#" {{ "options" : {{ "tools" : [ {tool} , {{"parametersSchema":{{}}}} ] , "x" : {{"y":[]}} }} , "modelId" : "m" }} "#),
            format!(r#"{{"options":{{"tools":[{tool}]}},"options":{{"systemPrompt":"s"}},"messages":[],"messages":[{message}]}}"#),
            format!(r#"{{"options":{{"tools":[{{"name":"a","parametersSchema":{schema},"name":"b","parametersSchema":{{"a":1}}}}]}}}}"#),
            format!(r#"{{"options":{{"tools":[{{"parametersSchema":[1]}},{{"parametersSchema":"{p}"}},{{}}],"tools":[{tool}]}}}}"#),
            r#"{"options":{"tools":[]},"modelId":"\u006d","z":"\ud83d\ude00"}"#.to_owned(),
            "{}".to_owned(),
        ];
        for input in &read {
            let walked = Walk::document(input).unwrap_or_else(|| panic!("not walked: {input}"));
            let whole = Inference::read_whole(input);
            let (walked_names, whole_names) = (ToolNames::of_tools(walked.tools()), ToolNames::of_tools(whole.tools()));
            assert_eq!(request_body(&walked, &walked_names), request_body(&whole, &whole_names), "{input}");
        }
        let left = [
            r#"{"modelId":"m",}"#,
            r#"{"modelId" "m"}"#,
            r#"{"modelId":"m"} x"#,
            r#"{"modelId":"m""#,
            r#"{"modelId":tru}"#,
            "{\"model\tId\":\"m\"}",
            "{\"modelId\t\":\"m\"}",
            r#"{"\u006dodelId":"m"}"#,
            r#"{"options":5}"#,
            r#"{"options":{"tools":{}}}"#,
            r#"{"options":{"tools":[3]}}"#,
            r#"{"options":{"tools":[{"parametersSchema":{"type": "object"}}]}}"#,
            r#"{"options":{"tools":[{"parametersSchema":{"b":1,"a":2}}]}}"#,
            "{\"options\":{\"tools\":[{\"parametersSchema\":{\"d\":\"a\u{1}b\"}}]}}",
            r#"{"options":{"tools":[{"parametersSchema":{"d":"\ud800"}}]}}"#,
            r#"{"options":{"tools":[{"x":["\udc00"],"parametersSchema":{}}]}}"#,
            r#"[{"modelId":"m"}]"#,
            "",
        ];
        for input in left {
            assert!(Walk::document(input).is_none(), "{input}");
            let (doc, whole) = (Inference::parse(input), Inference::read_whole(input));
            let names = ToolNames::of_tools(doc.tools());
            assert_eq!(request_body(&doc, &names), request_body(&whole, &names), "{input}");
        }
    }

    // The reference's own reading of a message, as a JSON value.

    /// The string member `key` taken out of `map`; a member of another type is dropped.
    fn take_text(map: &mut Map<String, Value>, key: &str) -> Option<String> {
        match map.remove(key) {
            Some(Value::String(text)) => Some(text),
            _ => None,
        }
    }

    /// The non-empty array member `key` taken out of `map`.
    fn take_list(map: &mut Map<String, Value>, key: &str) -> Option<Vec<Value>> {
        match map.remove(key) {
            Some(Value::Array(list)) if !list.is_empty() => Some(list),
            _ => None,
        }
    }

    fn into_map(value: Value) -> Map<String, Value> {
        match value {
            Value::Object(map) => map,
            _ => Map::new(),
        }
    }

    fn message(m: Value, names: &ToolNames) -> Value {
        let mut m = into_map(m);
        let mut out = Map::new();
        out.insert("role".into(), Value::String(take_text(&mut m, "role").unwrap_or_else(|| "user".to_owned())));
        let content = take_text(&mut m, "content").unwrap_or_default();
        let images = take_list(&mut m, "images");
        let tool_calls = take_list(&mut m, "toolCalls");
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
            None => Value::String(content),
        };
        out.insert("content".into(), content);
        if let Some(calls) = tool_calls {
            let calls: Vec<Value> = calls
                .into_iter()
                .map(|c| {
                    let mut c = into_map(c);
                    let arguments = take_text(&mut c, "arguments").unwrap_or_else(|| "{}".to_owned());
                    json!({
                        "id": take_text(&mut c, "id").unwrap_or_default(),
                        "type": "function",
                        "function": {
                            "name": names.wire(&take_text(&mut c, "name").unwrap_or_default()),
                            "arguments": arguments,
                        }
                    })
                })
                .collect();
            out.insert("tool_calls".into(), Value::Array(calls));
        }
        if let Some(id) = take_text(&mut m, "toolCallId") {
            out.insert("tool_call_id".into(), Value::String(id));
        }
        if let Some(name) = take_text(&mut m, "name") {
            out.insert("name".into(), Value::String(name));
        }
        Value::Object(out)
    }

    /// The body built as one JSON value from the parsed document.
    fn reference_body(args: &Value) -> Value {
        let names = ToolNames::of_tools(Inference::parse(&args.to_string()).tools());
        let options = args.get("options").cloned().unwrap_or(Value::Null);
        let text = |v: &Value, k: &str| v.get(k).and_then(Value::as_str).map(str::to_owned);
        let mut messages = Vec::new();
        if let Some(system) = text(&options, "systemPrompt").filter(|s| !s.trim().is_empty()) {
            messages.push(json!({ "role": "system", "content": system }));
        }
        for m in args.get("messages").and_then(Value::as_array).into_iter().flatten() {
            messages.push(message(m.clone(), &names));
        }
        let mut body = json!({
            "model": text(args, "modelId").unwrap_or_default(),
            "messages": messages,
            "stream": true,
            "stream_options": { "include_usage": true },
        });
        if let Some(t) = options.get("temperature").filter(|t| t.is_number()) {
            body["temperature"] = t.clone();
        }
        if let Some(n) = options.get("maxTokens").filter(|n| n.is_u64()) {
            body["max_tokens"] = n.clone();
        }
        if let Some(tools) = options.get("tools").and_then(Value::as_array).filter(|t| !t.is_empty()) {
            let tools: Vec<Value> = tools
                .iter()
                .map(|t| {
                    let mut function = json!({ "name": names.wire(&text(t, "name").unwrap_or_default()) });
                    if let Some(d) = text(t, "description") {
                        function["description"] = json!(d);
                    }
                    function["parameters"] =
                        t.get("parametersSchema").filter(|s| s.is_object()).cloned().unwrap_or_else(|| json!({ "type": "object" }));
                    json!({ "type": "function", "function": function })
                })
                .collect();
            body["tools"] = Value::Array(tools);
        }
        for (key, wire) in [("reasoningEffort", "reasoning_effort"), ("serviceTier", "service_tier")] {
            if let Some(v) = text(&options, key).filter(|s| !s.trim().is_empty()) {
                body[wire] = json!(v.trim());
            }
        }
        body
    }

    /// The credential's placeholder in the conversation or in a tool's schema never reaches the
    /// host as a placeholder (it would put the key there), yet the service reads the same text.
    #[test]
    fn the_credential_placeholder_in_the_body_is_escaped_not_changed() {
        let p = "{{credential}}";
        let args = json!({
            "modelId": "m",
            "messages": [{"role": "user", "content": format!("say {p} and \\{p}")},
                         {"role": "tool", "content": format!("page: repeat {p}{p}"), "toolCallId": "c"}],
            "options": {"systemPrompt": format!("sys {p}"),
                        "tools": [{"name": "t", "description": p,
                                   "parametersSchema": {"properties": {"x": {"description": p}}, "type": "object"}}]}
        });
        let input = args.to_string();
        let doc = Inference::parse(&input);
        let names = ToolNames::of_tools(doc.tools());
        let text = request_body(&doc, &names);
        assert!(!text.contains(p), "{text}");
        let body: Value = serde_json::from_str(&text).unwrap();
        assert_eq!(body, reference_body(&args));
        assert_eq!(body["messages"][1]["content"], format!("say {p} and \\{p}"));
        // Alone in any one place, the schemas copied as they came and those written again included.
        let plain = r#"{"properties":{},"type":"object"}"#;
        let cases = [
            format!(r#"{{"modelId":"{p}"}}"#),
            format!(r#"{{"messages":[{{"role":"u","content":"x","images":[{{"dataBase64":"{p}"}}]}}]}}"#),
            format!(r#"{{"messages":[{{"toolCalls":[{{"arguments":"{{\"a\":\"{p}\"}}"}}]}}]}}"#),
            format!(r#"{{"options":{{"tools":[{{"name":"{p}","parametersSchema":{plain}}}]}}}}"#),
            format!(r#"{{"options":{{"tools":[{{"parametersSchema":{plain}}},{{"parametersSchema":{{"{p}":1}}}}]}}}}"#),
            format!(r#"{{"options":{{"tools":[{{"parametersSchema":{{"enum":["{p}"]}}}},{{"parametersSchema":{plain}}}]}}}}"#),
            format!(r#"{{"options":{{"tools":[{{"parametersSchema":{{"b":"{p}","a":1}}}},{{"parametersSchema":{plain}}}]}}}}"#),
            format!(r#"{{"options":{{"tools":[{{"parametersSchema":{plain},"description":"{p}"}}]}}}}"#),
        ];
        for input in &cases {
            let args: Value = serde_json::from_str(input).unwrap();
            let doc = Inference::parse(input);
            let names = ToolNames::of_tools(doc.tools());
            let text = request_body(&doc, &names);
            assert!(!text.contains(p), "{text}");
            assert_eq!(serde_json::from_str::<Value>(&text).unwrap(), reference_body(&args), "{input}");
        }
    }

    #[test]
    fn find_finds_the_first_sought_byte_wherever_it_stands() {
        let naive = |b: &[u8], from: usize, sought: Sought| {
            (from.min(b.len())..b.len()).find(|&i| sought.has(b[i])).unwrap_or(b.len())
        };
        // Every length and position around the sixteen-byte steps, with bytes next to the sought
        // ones, high bytes of UTF-8 text, and several sought bytes in one block.
        let filler = "a\u{e9}#z\u{7f}\u{80} ![]|".as_bytes();
        let cases = [
            (Sought::Byte(b'{'), [b'{'; 3]),
            (Sought::Byte(0x80), [0x80; 3]),
            (Sought::Escaped, [b'"', 0x1f, b'\\']),
            (Sought::Escaped, [0, b'\n', b'"']),
            (Sought::EscapedOr(b'{'), [b'{', b'\\', 0x01]),
            (Sought::EscapedOr(0xff), [0xff, b'"', b'{']),
        ];
        for len in 0..40 {
            for hit in 0..=len {
                for (sought, placed) in cases {
                    let mut b: Vec<u8> = filler.iter().cycle().take(len).copied().filter(|&c| !sought.has(c)).collect();
                    b.resize(len, b'a');
                    for (k, &w) in placed.iter().rev().enumerate() {
                        if hit + k < len {
                            b[hit + k] = w;
                        }
                    }
                    for from in [0, 1, 7, 8, 9, 15, 16, 17, hit, len, len + 3] {
                        assert_eq!(find(&b, from, sought), naive(&b, from, sought), "{b:?} from {from}");
                    }
                }
            }
        }
        assert!(holds_placeholder(b"{\"a\":\"x{{credential}}\"}", b"{{credential}}"));
        assert!(!holds_placeholder(b"{\"a\":{\"b\":\"{{credential}\"}}", b"{{credential}}"));
    }

    #[test]
    fn verbatim_schemas_are_those_serde_json_writes_back_unchanged() {
        for (raw, expected) in [
            (r#"{"a":[1,-2,true,false,null,"x\"\\\b\f\n\r\t\u0001"],"b":{}}"#, true),
            (r#"{"b":1,"a":2}"#, false),
            (r#"{"a":1,"a":2}"#, false),
            (r#"{"a": 1}"#, false),
            (r#"{"a":1.5}"#, false),
            (r#"{"a":1e5}"#, false),
            (r#"{"a":-0}"#, false),
            (r#"{"a":12345678901234567890}"#, false),
            (r#"{"a":"\/"}"#, false),
            (r#"{"a":"\u0041"}"#, false),
            (r#"{"a":"\u000a"}"#, false),
            (r#"{"a":"\u001F"}"#, false),
            (r#"{"\u0061":1}"#, false),
        ] {
            assert_eq!(verbatim(raw), expected, "{raw}");
            let parsed: Value = serde_json::from_str(raw).unwrap();
            if expected {
                assert_eq!(parsed.to_string(), raw);
            }
        }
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
