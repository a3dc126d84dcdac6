#include "infra/plugin/plugin_http_transport.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/util/ascii.hpp"

namespace vq::plugin::detail {
namespace {

struct Event {
  enum class Kind { head, data, done } kind;
  ResponseHead head;
  std::string data;
  std::optional<std::string> failure;  // done only
};

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

// type "/" subtype *( ";" parameter ), the grammar of a Content-Type value.
bool is_media_type(std::string_view s) {
  const auto semi = s.find(';');
  const std::string_view essence = trim_ows(s.substr(0, semi));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos || !is_http_token(essence.substr(0, slash)) || !is_http_token(essence.substr(slash + 1)))
    return false;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    const std::string_view param = trim_ows(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    if (param.empty()) continue;
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || !is_http_token(param.substr(0, eq))) return false;
    const std::string_view value = param.substr(eq + 1);
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (!quoted && !is_http_token(value)) return false;
  }
  return true;
}

bool has_header(const HeaderPairs& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return true;
  return false;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// One attempt. The curl side (handle, lists, the header being built, `events`) belongs to the
// engine thread once submitted; the reader side owns `rx`; `mu` guards the pause hand-off.
class Transfer {
 public:
  Transfer() {
    auto [tx, rxv] = rt::mpsc::unbounded_channel<Event>();
    events = std::move(tx);
    rx = std::move(rxv);
    errbuf[0] = '\0';
  }
  ~Transfer() { release_curl(); }

  void release_curl() {
    if (easy) curl_easy_cleanup(easy);
    if (mime) curl_mime_free(mime);
    if (header_list) curl_slist_free_all(header_list);
    easy = nullptr;
    mime = nullptr;
    header_list = nullptr;
  }

  void send_head() {
    if (head_sent) return;
    head_sent = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    building.status = static_cast<std::uint16_t>(code);
    events.send(Event{Event::Kind::head, std::move(building), {}, {}});
  }

  // The reader took its chunk; true when the transfer waits to be resumed.
  bool release_chunk() {
    std::lock_guard lk(mu);
    pending = false;
    return std::exchange(paused, false);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->head_sent) return n;  // trailers
    std::string_view line = trim_ows(std::string_view(data, n));
    if (std::string_view(data, n).starts_with("HTTP/")) {
      t->building.headers.clear();
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) t->send_head();
    } else if ((data[0] == ' ' || data[0] == '\t') && !t->building.headers.empty()) {
      t->building.headers.back().second += " ";  // an obsolete folded line continues the value
      t->building.headers.back().second += line;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      t->building.headers.emplace_back(ascii_lower(trim_ows(line.substr(0, colon))),
                                       std::string(trim_ows(line.substr(colon + 1))));
    }
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->send_head();
    std::lock_guard lk(t->mu);
    if (t->pending) {  // the reader still holds a chunk: keep the rest in curl until it asks
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->pending = true;
    t->events.send(Event{Event::Kind::data, {}, std::string(data, n), {}});
    return n;
  }

  void finish(CURLcode result) {
    if (result == CURLE_OK) {
      send_head();
      events.send(Event{Event::Kind::done, {}, {}, std::nullopt});
    } else {
      std::string description = errbuf[0] ? errbuf : curl_easy_strerror(result);
      events.send(Event{Event::Kind::done, {}, {}, std::move(description)});
    }
    events = {};
  }

  // Engine-thread side.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::shared_ptr<const PreparedBody> body;  // what CURLOPT_POSTFIELDS points into
  char errbuf[CURL_ERROR_SIZE];
  ResponseHead building;
  bool head_sent = false;
  rt::mpsc::UnboundedSender<Event> events;
  // Reader side.
  rt::mpsc::Receiver<Event> rx;
  // Shared.
  std::mutex mu;
  bool pending = false;  // a chunk is with the reader
  bool paused = false;   // curl holds data back until the reader takes the chunk
};

struct CurlEngine::State {
  enum class Command { add, resume, cancel };
  CURLM* multi = nullptr;
  std::mutex mu;
  std::vector<std::pair<Command, std::shared_ptr<Transfer>>> commands;
  bool stopping = false;
  std::thread thread;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;  // engine thread only

  void post(Command c, std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lk(mu);
      commands.emplace_back(c, std::move(t));
    }
    curl_multi_wakeup(multi);
  }

  void drop(CURL* easy) {
    auto it = active.find(easy);
    if (it == active.end()) return;
    curl_multi_remove_handle(multi, easy);
    it->second->release_curl();
    it->second->events = {};
    active.erase(it);
  }

  void run() {
    // Linux keeps 15 characters of a thread name.
    pthread_setname_np(pthread_self(), std::string("velquine-plugin-http").substr(0, 15).c_str());
    std::vector<std::pair<Command, std::shared_ptr<Transfer>>> batch;
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (stopping) break;
        batch.swap(commands);
      }
      for (auto& [command, t] : batch) {
        switch (command) {
          case Command::add:
            if (curl_multi_add_handle(multi, t->easy) == CURLM_OK) {
              active.emplace(t->easy, t);
            } else {
              t->finish(CURLE_FAILED_INIT);
            }
            break;
          case Command::resume:
            if (t->easy && active.count(t->easy)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
            break;
          case Command::cancel:
            if (t->easy) drop(t->easy);
            break;
        }
      }
      batch.clear();
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active.find(msg->easy_handle);
        if (it == active.end()) continue;
        const CURLcode result = msg->data.result;
        auto t = it->second;
        t->finish(result);
        drop(msg->easy_handle);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    while (!active.empty()) drop(active.begin()->first);
  }
};

CurlEngine::CurlEngine() : state_(std::make_unique<State>()) {}

CurlEngine::~CurlEngine() {
  if (state_->thread.joinable()) {
    {
      std::lock_guard lk(state_->mu);
      state_->stopping = true;
    }
    curl_multi_wakeup(state_->multi);
    state_->thread.join();
  }
  state_->commands.clear();
  if (state_->multi) curl_multi_cleanup(state_->multi);
}

std::variant<std::shared_ptr<CurlEngine>, std::string> CurlEngine::shared() {
  static std::mutex mu;
  static std::weak_ptr<CurlEngine> current;
  std::lock_guard lk(mu);
  if (auto engine = current.lock()) return engine;
  init_curl_once();
  std::shared_ptr<CurlEngine> engine(new CurlEngine());
  engine->state_->multi = curl_multi_init();
  if (!engine->state_->multi) return std::string("failed to build HTTP client: curl_multi_init failed");
  try {
    engine->state_->thread = std::thread([state = engine->state_.get()] { state->run(); });
  } catch (const std::system_error& e) {
    return std::string("failed to build HTTP client: ") + e.what();
  }
  current = engine;
  return engine;
}

void CurlEngine::post_resume(std::shared_ptr<Transfer> transfer) {
  state_->post(State::Command::resume, std::move(transfer));
}
void CurlEngine::post_cancel(std::shared_ptr<Transfer> transfer) {
  state_->post(State::Command::cancel, std::move(transfer));
}

std::variant<std::unique_ptr<Exchange>, std::string> CurlEngine::start(const AttemptRequest& request) {
  auto t = std::make_shared<Transfer>();
  CURL* easy = curl_easy_init();
  if (!easy) return std::string("failed to build HTTP client: curl_easy_init failed");
  t->easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Every proxy is an HTTP proxy here; the route already carries the scheme and port.
  curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, request.proxy.no_proxy.c_str());
  if (!request.proxy.user.empty() || !request.proxy.password.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, request.proxy.user.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, request.proxy.password.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }

  for (const auto& [name, value] : request.headers) {
    if (!is_http_token(name)) return std::string("builder error: invalid HTTP header name");
    if (!is_field_value(value)) return std::string("builder error: failed to parse header value");
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // The host adds no body type of its own and never waits for "100 Continue".
  if (request.body && std::holds_alternative<std::string>(*request.body) && !has_header(request.headers, "content-type"))
    t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  if (!has_header(request.headers, "expect")) t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);

  const bool head = request.method == "HEAD";
  if (!request.body) {
    if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (head) {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (const auto* text = std::get_if<std::string>(request.body.get())) {
    t->body = request.body;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, text->data());
  } else {
    t->mime = curl_mime_init(easy);
    for (const PreparedPart& part : std::get<std::vector<PreparedPart>>(*request.body)) {
      curl_mimepart* p = curl_mime_addpart(t->mime);
      curl_mime_name(p, part.name.c_str());
      curl_mime_data(p, part.value.data(), part.value.size());
      if (!part.media) continue;
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
      if (part.content_type) {
        if (!is_media_type(*part.content_type))
          return "[INVALID_ARGUMENT] invalid media content type: failed to parse media type `" + *part.content_type +
                 "`";
        curl_mime_type(p, part.content_type->c_str());
      }
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, t->mime);
  }
  if (request.body) {
    if (head) {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  state_->post(State::Command::add, t);
  return std::make_unique<Exchange>(shared_from_this(), std::move(t));
}

Exchange::Exchange(std::shared_ptr<CurlEngine> engine, std::shared_ptr<Transfer> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)) {}

Exchange::~Exchange() {
  if (!finished_) engine_->post_cancel(std::move(transfer_));
}

rt::Task<std::variant<ResponseHead, std::string>> Exchange::head() {
  for (;;) {
    std::optional<Event> event = co_await transfer_->rx.recv();
    if (!event) {
      finished_ = true;
      co_return std::string("the HTTP client shut down");
    }
    if (event->kind == Event::Kind::head) co_return std::move(event->head);
    if (event->kind == Event::Kind::done) {
      finished_ = true;
      co_return event->failure.value_or("connection closed before a response");
    }
  }
}

rt::Task<BodyPiece> Exchange::next() {
  if (finished_) co_return BodyEnd{};
  if (holding_chunk_) {
    holding_chunk_ = false;
    if (transfer_->release_chunk()) engine_->post_resume(transfer_);
  }
  std::optional<Event> event = co_await transfer_->rx.recv();
  if (!event) {
    finished_ = true;
    co_return BodyFailure{"the HTTP client shut down"};
  }
  if (event->kind == Event::Kind::data) {
    holding_chunk_ = true;
    co_return std::move(event->data);
  }
  finished_ = true;
  if (event->failure) co_return BodyFailure{std::move(*event->failure)};
  co_return BodyEnd{};
}

}  // namespace vq::plugin::detail
