//! Test guest importing `log` as an asynchronous function; the host's `log` is
//! synchronous, so the runtime must refuse to instantiate it.

wit_bindgen::generate!({
    path: "wit",
    world: "plugin",
});

use wit_bindgen::StreamReader;

struct AsyncLog;

impl Guest for AsyncLog {
    async fn name() -> String {
        velquine::plugin::host::log("info".to_owned(), "name called".to_owned()).await;
        "async-log-guest".to_owned()
    }

    async fn invoke(input: String) -> String {
        velquine::plugin::host::log("info".to_owned(), "invoke called".to_owned()).await;
        input
    }

    async fn invoke_stream(_input: String) -> StreamReader<String> {
        velquine::plugin::host::log("info".to_owned(), "invoke-stream called".to_owned()).await;
        let (_tx, rx) = wit_stream::new();
        rx
    }
}

export!(AsyncLog);
