#pragma once
// Small plugin components written in the WebAssembly text format, for the runtime tests that
// need no guest toolchain: `name` answers a fixed text, `invoke` echoes its input, and
// `invoke-stream` returns a stream that is already closed. Each part can be replaced.
#include <cstdio>
#include <string>

namespace vq::test {

struct WatPlugin {
  std::string name = "wat-echo";
  // Core function bodies; `name` returns the address of a (pointer, length) pair, `invoke`
  // gets the input as ($ptr, $len) and does the same.
  std::string name_body = "(i32.const 8)";
  std::string invoke_body = "(i32.store (i32.const 0) (local.get $ptr)) (i32.store (i32.const 4) (local.get $len)) "
                            "(i32.const 0)";
  std::string invoke_export =
      R"((func (export "invoke") (param "input" string) (result string) (canon lift (core func $i "invoke") (memory (core memory $i "mem")) (realloc (core func $i "realloc")))))";
  bool with_stream = true;
  std::string imports;  // component-level imports

  // Grows the memory by `pages` of 64 KiB and answers "grown" or "grow-failed".
  static std::string grow_body(int pages) {
    return "(if (result i32) (i32.eq (memory.grow (i32.const " + std::to_string(pages) +
           ")) (i32.const -1)) (then (i32.const 152)) (else (i32.const 120)))";
  }
  static constexpr const char* kSpinBody = "(loop $spin (br $spin)) (i32.const 0)";

  std::string text() const {
    char length[8];
    std::snprintf(length, sizeof length, "\\%02x", static_cast<unsigned>(name.size()));
    std::string out = "(component\n  (type $frames (stream string))\n" + imports + R"(
  (core module $m
    (import "host" "stream-new" (func $stream_new (result i64)))
    (import "host" "drop-writable" (func $drop_writable (param i32)))
    (memory (export "mem") 1)
    (global $next (mut i32) (i32.const 1024))
    (data (i32.const 8) "\10\00\00\00)" + std::string(length) + R"(\00\00\00")
    (data (i32.const 16) ")" + name + R"(")
    (data (i32.const 120) "\80\00\00\00\05\00\00\00")
    (data (i32.const 128) "grown")
    (data (i32.const 152) "\a0\00\00\00\0b\00\00\00")
    (data (i32.const 160) "grow-failed")
    (func (export "realloc") (param i32 i32 i32 i32) (result i32)
      (local $at i32)
      (local.set $at (global.get $next))
      (global.set $next (i32.add (global.get $next) (local.get 3)))
      (local.get $at))
    (func (export "name") (result i32) )" + name_body + R"()
    (func (export "invoke") (param $ptr i32) (param $len i32) (result i32) )" + invoke_body + R"()
    (func (export "invoke-stream") (param i32 i32) (result i32)
      (local $pair i64)
      (local.set $pair (call $stream_new))
      (call $drop_writable (i32.wrap_i64 (i64.shr_u (local.get $pair) (i64.const 32))))
      (i32.wrap_i64 (local.get $pair)))
  )
  (core func $new (canon stream.new $frames))
  (core func $dropw (canon stream.drop-writable $frames))
  (core instance $host (export "stream-new" (func $new)) (export "drop-writable" (func $dropw)))
  (core instance $i (instantiate $m (with "host" (instance $host))))
  (func (export "name") (result string) (canon lift (core func $i "name") (memory (core memory $i "mem")) (realloc (core func $i "realloc"))))
  )" + invoke_export + "\n";
    if (with_stream) {
      out += R"(  (func (export "invoke-stream") (param "input" string) (result $frames) (canon lift (core func $i "invoke-stream") (memory (core memory $i "mem")) (realloc (core func $i "realloc"))))
)";
    }
    out += ")\n";
    return out;
  }
};

}  // namespace vq::test
