#pragma once
// Where this checkout and its build tree keep what the tests start and read. They are written into
// one generated source at configure time, not into compile definitions, so that no other test
// object depends on where the checkout lies: a fresh clone's test build takes them from the
// compiler cache.

namespace vq::test {

const char* daemon_binary();    // the built daemon
const char* source_dir();       // the checkout's root
const char* fake_mcp_server();  // the fake MCP server the MCP tests start

}  // namespace vq::test
