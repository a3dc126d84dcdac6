#include "common/log/log.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <vector>

#include "common/log/capture.hpp"
#include "common/log/sink.hpp"

namespace vq::log {
namespace {

// Filters are swapped rarely (start-up, tests) but read on every enabled event from any thread;
// replaced filters are kept alive so a reader never sees a freed one.
struct FilterStore {
  std::mutex mu;
  std::vector<std::unique_ptr<const Filter>> all;
  std::atomic<const Filter*> current{nullptr};
};
FilterStore& filters() {
  static FilterStore* store = new FilterStore();  // never destroyed: logging may run during exit
  return *store;
}

std::atomic<ScopedCapture*> g_capture{nullptr};
std::mutex g_capture_mu;  // held while a capture is recorded into, set or cleared

bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '=' || c == '\\') return true;
  return false;
}

void append_escaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    append_escaped(out, std::string_view(&c, 1));
  }
  out += '"';
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string Value::to_string() const {
  switch (kind_) {
    case Kind::str: return std::string(s_);
    case Kind::i64: return std::to_string(i_);
    case Kind::u64: return std::to_string(u_);
    case Kind::f64: return fmt::format("{}", d_);
    case Kind::boolean: return b_ ? "true" : "false";
  }
  return {};
}

namespace detail {
bool enabled_slow(Level level, std::string_view target) noexcept {
  const Filter* f = filters().current.load(std::memory_order_acquire);
  return f != nullptr && f->enabled(level, target);
}
}  // namespace detail

void set_filter(Filter filter) {
  auto& store = filters();
  std::lock_guard lock(store.mu);
  auto owned = std::make_unique<const Filter>(std::move(filter));
  const Filter* f = owned.get();
  store.all.push_back(std::move(owned));
  store.current.store(f, std::memory_order_release);
  std::uint8_t gate = static_cast<std::uint8_t>(f->most_verbose());
  if (f->has_target_directives()) gate |= 8u;
  detail::g_gate.store(gate, std::memory_order_release);
}

Filter current_filter() {
  const Filter* f = filters().current.load(std::memory_order_acquire);
  return f ? *f : Filter(Level::off);
}

std::string format_event(std::string_view target, std::string_view message, Fields fields) {
  std::string out;
  out.reserve(target.size() + message.size() + 2 + fields.size() * 24);
  append_escaped(out, target);
  out += ": ";
  append_escaped(out, message);
  for (const Field& f : fields) {
    out += ' ';
    append_escaped(out, f.key);
    out += '=';
    if (f.value.kind() == Value::Kind::str) {
      if (needs_quotes(f.value.str())) {
        append_quoted(out, f.value.str());
      } else {
        out += f.value.str();
      }
    } else {
      out += f.value.to_string();
    }
  }
  return out;
}

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (g_capture.load(std::memory_order_acquire)) {
    // Under the lock the capture's end waits for: work still running when it ends (a turn
    // finishing on another thread) records into it or not at all, never after it is gone.
    std::lock_guard lock(g_capture_mu);
    if (ScopedCapture* cap = g_capture.load(std::memory_order_relaxed)) {
      CapturedEvent ev{level, std::string(target), std::string(message), {}};
      for (const Field& f : fields) ev.fields.emplace_back(std::string(f.key), f.value.to_string());
      cap->record(std::move(ev));
    }
  }
  detail::write_to_outputs(level, format_event(target, message, fields));
}

std::string CapturedEvent::field(std::string_view key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return {};
}

ScopedCapture::ScopedCapture(std::string_view filter_spec) : previous_(current_filter()) {
  set_filter(Filter::parse(filter_spec).value_or(Filter(Level::trace)));
  std::lock_guard lock(g_capture_mu);
  g_capture.store(this, std::memory_order_release);
}

ScopedCapture::~ScopedCapture() {
  {
    std::lock_guard lock(g_capture_mu);
    g_capture.store(nullptr, std::memory_order_release);
  }
  set_filter(previous_);
}

void ScopedCapture::record(CapturedEvent event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}

std::vector<CapturedEvent> ScopedCapture::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<CapturedEvent> ScopedCapture::find(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_)
    if (e.message == message) out.push_back(e);
  return out;
}

}  // namespace vq::log
