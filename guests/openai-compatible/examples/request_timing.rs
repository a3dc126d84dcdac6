//! Times the reading of an inference document and the writing of its request, natively:
//!   cargo run --release -p vq_driver_openai_compatible --example request_timing -- DOC.json [OUT.json]
//! (OUT.json receives the request body, to compare builds byte for byte).
use std::time::Instant;
use vq_driver_openai_compatible::chat::{request_body, Inference, ToolNames};

fn main() {
    let mut args = std::env::args().skip(1);
    let input = std::fs::read_to_string(args.next().expect("an inference document")).unwrap();
    let rounds = 2000;
    let (mut read, mut written) = (0.0, 0.0);
    let mut body = String::new();
    for _ in 0..rounds {
        let start = Instant::now();
        let doc = Inference::parse(&input);
        let parsed = Instant::now();
        let names = ToolNames::of_tools(doc.tools());
        body = request_body(&doc, &names);
        written += parsed.elapsed().as_secs_f64();
        read += (parsed - start).as_secs_f64();
    }
    let us = |total: f64| total / f64::from(rounds) * 1e6;
    println!("read {:.1} us, request written {:.1} us ({} bytes)", us(read), us(written), body.len());
    if let Some(out) = args.next() {
        std::fs::write(out, body).unwrap();
    }
}
