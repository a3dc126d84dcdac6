//! Test guest exporting `name` and `invoke` but not `invoke-stream`: the runtime
//! must refuse to instantiate it.

wit_bindgen::generate!({
    path: ["../../libs/velquine-plugin-wit", "wit"],
    world: "velquine:test-no-stream/plugin-without-stream",
    generate_all,
});

struct NoStream;

impl Guest for NoStream {
    async fn name() -> String {
        "no-stream-guest".to_owned()
    }

    async fn invoke(input: String) -> String {
        velquine::plugin::host::log("info", "no-stream guest invoked");
        input
    }
}

export!(NoStream);
