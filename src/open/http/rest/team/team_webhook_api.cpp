// The inbound webhook of a team's webhook connector: POST /api/v1/webhooks/{connector_id}.
// It carries no API token, so the sender proves itself with the connector's secret (header
// "x-webhook-secret" or "authorization: Bearer <secret>"), compared in constant time with the
// stored digest; an unknown connector and a wrong secret get the same answer. Guessing is kept
// hopeless by the secret's strength (256 random bits), not by refusing addresses: every sender
// behind a local tunnel arrives from the same address, so a post whose secret is right is never
// refused for other posts' failures. Failures per address only make further wrong posts cheap to
// refuse. Authenticated posts have a rate limit per connector. An accepted post takes the inbound
// path of connector messages (scope check, attachments, the recorded event deduplicated by its
// delivery id, the lead's queued turn).
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "biz/team/connector_inbound.hpp"
#include "biz/team/orchestrator.hpp"
#include "common/error.hpp"
#include "common/json/read.hpp"
#include "common/log/log.hpp"
#include "common/util/ascii.hpp"
#include "common/util/compare.hpp"
#include "common/util/digest.hpp"
#include "common/util/unicode.hpp"
#include "infra/team_db/automation_store.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rest/team/team_api.hpp"
#include "open/http/rest/team/team_webhook.hpp"
#include "open/http/server/router_replies.hpp"

namespace vq::http::team_handlers {

using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "velquined_open::http::team::webhook";
constexpr std::size_t kPostsPerWindow = 60;
constexpr auto kWindow = std::chrono::minutes(1);
constexpr std::string_view kNotFound = "[NOT_FOUND] webhook connector not found";

// At most kPostsPerWindow events a minute per key.
class WindowLimit {
 public:
  // Whether the key has room left in the window.
  bool has_room(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = events_.find(key);
    if (it == events_.end()) return true;
    drop_old(it->second);
    return it->second.size() < kPostsPerWindow;
  }
  // Counts one event when the key has room; false when it has none.
  bool take(const std::string& key) {
    std::lock_guard lock(mu_);
    if (events_.size() > 10'000) events_.clear();  // bounded memory under a flood of keys
    auto& times = events_[key];
    drop_old(times);
    if (times.size() >= kPostsPerWindow) return false;
    times.push_back(std::chrono::steady_clock::now());
    return true;
  }

 private:
  static void drop_old(std::deque<std::chrono::steady_clock::time_point>& times) {
    const auto now = std::chrono::steady_clock::now();
    while (!times.empty() && now - times.front() > kWindow) times.pop_front();
  }
  std::mutex mu_;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> events_;
};

// Authenticated posts count against their connector; failed ones (unknown id, wrong secret)
// against the address they came from. An address over its failures has its posts checked
// against the secret index below before any lookup: only a right secret goes on.
WindowLimit& connector_posts() {
  static WindowLimit limit;
  return limit;
}
WindowLimit& failed_posts() {
  static WindowLimit limit;
  return limit;
}

Response rate_limited() {
  return json_response_with_status(
      429, json{{"success", false}, {"error", "rate_limited"}, {"message", "[BUSY] webhook rate limit exceeded"}});
}

// The webhook connectors' secret digests by connector id, for checking posts from an address
// that keeps failing without a store read each. Read again when a post does not match and the
// copy is older than kIndexFresh, and dropped whenever a connector is written or removed here,
// so a right secret is never judged against a stale copy for long.
constexpr auto kIndexFresh = std::chrono::seconds(1);

class SecretIndex {
 public:
  enum class Verdict { right, wrong, unknown };

  Verdict check(const std::string& id, const std::string& presented_digest) {
    std::lock_guard lock(mu_);
    if (!read_at_) return Verdict::unknown;
    if (const auto it = digests_.find(id); it != digests_.end() && it->second.size() == 1 &&
                                           !presented_digest.empty() &&
                                           constant_time_equals(presented_digest, it->second.front()))
      return Verdict::right;
    return std::chrono::steady_clock::now() - *read_at_ < kIndexFresh ? Verdict::wrong : Verdict::unknown;
  }
  // `digests`: for each id, the digest of every webhook connector holding it (two: ambiguous).
  // `generation`: generation() when the read began; a copy read before a forget() is dropped.
  void fill(std::map<std::string, std::vector<std::string>> digests, std::uint64_t generation,
            std::chrono::steady_clock::time_point read_at) {
    std::lock_guard lock(mu_);
    if (generation != generation_) return;
    digests_ = std::move(digests);
    read_at_ = read_at;
  }
  std::uint64_t generation() {
    std::lock_guard lock(mu_);
    return generation_;
  }
  void forget() {
    std::lock_guard lock(mu_);
    ++generation_;
    digests_.clear();
    read_at_.reset();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> digests_;
  std::optional<std::chrono::steady_clock::time_point> read_at_;
  std::uint64_t generation_ = 0;
};

SecretIndex& secret_index() {
  static SecretIndex index;
  return index;
}

std::string stored_digest(const team::TeamConnector& c) {
  if (!c.scope_config.is_object()) return {};
  const auto it = c.scope_config.find(kWebhookSecretDigestKey);
  return it != c.scope_config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// False when the index, read afresh if need be, says the post's secret is wrong; a post it cannot
// judge goes on to the lookup.
Task<bool> secret_may_be_right(std::shared_ptr<team_db::TeamAutomationRepository> repo, std::string id,
                                 std::string presented_digest) {
  auto& index = secret_index();
  SecretIndex::Verdict verdict = index.check(id, presented_digest);
  // A second read only when a connector changed while the first was made.
  for (int reads = 0; reads < 2 && verdict == SecretIndex::Verdict::unknown; ++reads) {
    const auto started = std::chrono::steady_clock::now();
    const std::uint64_t generation = index.generation();
    std::function<json()> read = [repo] {
      json out = json::object();
      // Every holder of an id is listed: two make it ambiguous, and only a webhook one has a digest.
      for (const auto& c : repo->list_all_connectors())
        out[c.id].push_back(is_webhook_plugin(c.plugin_id) ? stored_digest(c) : std::string());
      return out;
    };
    const json found = co_await run_blocking_io("team.webhook_index", std::move(read));
    std::map<std::string, std::vector<std::string>> digests;
    for (const auto& [cid, list] : found.items())
      for (const auto& d : list) digests[cid].push_back(d.get<std::string>());
    index.fill(std::move(digests), generation, started);
    verdict = index.check(id, presented_digest);
  }
  co_return verdict != SecretIndex::Verdict::wrong;
}

std::string presented_secret(const Request& req) {
  if (auto s = req.header("x-webhook-secret"); s && is_visible_text(*s)) return std::string(trim(*s));
  if (auto a = req.header("authorization"); a && is_visible_text(*a)) {
    std::string_view v = trim(*a);
    if (v.size() > 7 && ascii_iequals(v.substr(0, 7), "bearer ")) return std::string(trim(v.substr(7)));
  }
  return {};
}

bool secret_matches(const team::TeamConnector& c, const std::string& presented) {
  const std::string stored = stored_digest(c);
  return !presented.empty() && !stored.empty() && constant_time_equals(sha256_hex(presented), stored);
}

struct Inbound {
  std::optional<json> payload;
  std::optional<std::string> dedupe_key;
  std::string content;
};

Inbound read_inbound(const Request& req) {
  Inbound in;
  json parsed = vq::json::parse_value_or_discarded(req.body);
  if (!parsed.is_discarded()) in.payload = std::move(parsed);
  std::optional<std::string> key;
  auto header = req.header("x-webhook-id");
  if (!header) header = req.header("x-github-delivery");
  if (header && is_visible_text(*header)) key = std::string(*header);
  else if (in.payload && in.payload->is_object()) {
    for (const char* k : {"dedupeKey", "id"}) {
      const auto it = in.payload->find(k);
      if (it != in.payload->end() && it->is_string()) {
        key = it->get<std::string>();
        break;
      }
    }
  }
  if (key && !trim(*key).empty()) in.dedupe_key = std::string(trim(*key));
  if (!in.payload) {
    in.content = utf8_lossy(req.body);
  } else {
    bool found = false;
    if (in.payload->is_object())
      for (const char* k : {"content", "text", "message"}) {
        const auto it = in.payload->find(k);
        if (it != in.payload->end() && it->is_string()) {
          in.content = it->get<std::string>();
          found = true;
          break;
        }
      }
    if (!found) in.content = in.payload->dump();
  }
  return in;
}

}  // namespace

Response webhook_body_too_large(std::size_t) {
  return error_json_response("[INVALID_ARGUMENT] webhook body exceeds 256 KiB");
}

void forget_webhook_secrets() { secret_index().forget(); }

Task<Response> connector_webhook(std::shared_ptr<AppState> state, Request req) {
  if (req.body.size() > kWebhookBodyLimit) co_return webhook_body_too_large(kWebhookBodyLimit);
  const std::string id(req.param("connector_id"));
  const std::string source = req.peer;
  auto repo = state->team_automation;
  if (!repo) co_return error_json_response("[UNAVAILABLE] team automation repository is not initialized");
  const std::string secret = presented_secret(req);
  if (!failed_posts().has_room(source)) {
    // This address keeps failing: only a post whose secret is right goes on to the lookup.
    auto by_index = secret_may_be_right(repo, id, secret.empty() ? std::string() : sha256_hex(secret));
    if (!co_await std::move(by_index)) {
      failed_posts().take(source);
      co_return rate_limited();
    }
  }

  std::optional<Error> failure;
  team::TeamConnector connector;
  try {
    std::function<json()> lookup = [repo, id, secret] {
      std::optional<team::TeamConnector> found;
      for (auto& c : repo->list_all_connectors()) {
        if (c.id != id) continue;
        // An id held by two teams names no connector; it answers like an unknown one.
        if (found) throw Error(std::string(kNotFound));
        found = std::move(c);
      }
      if (!found || !is_webhook_plugin(found->plugin_id) || !secret_matches(*found, secret))
        throw Error(std::string(kNotFound));
      return json{{"teamId", found->team_id}, {"ingress", team::accepts_inbound(*found)}};
    };
    const json found = co_await run_blocking_io("team.webhook_lookup", std::move(lookup));
    connector.team_id = found["teamId"];
    connector.id = id;
    if (!connector_posts().take(id)) co_return rate_limited();
    if (found["ingress"] != true) failure = Error("[FAILED_PRECONDITION] webhook ingress is disabled");
  } catch (const Error& e) {
    failure = e;
    if (std::string_view(e.what()) == kNotFound) failed_posts().take(source);
  }
  if (failure) co_return error_json_response(*failure);
  auto orchestrator = state->team_orchestrator;
  if (!orchestrator) co_return error_json_response("[UNAVAILABLE] team automation orchestrator is not initialized");

  log::info(kLogTarget, "team|rest_webhook|Start", {{"connector_id", id}});
  Inbound in = read_inbound(req);
  team::InboundRequest request;
  request.team_id = connector.team_id;
  request.connector_id = id;
  request.sender_name = "Webhook";
  request.content = std::move(in.content);
  request.dedupe_key = std::move(in.dedupe_key);
  // Only an object is kept as the event's metadata and checked against the connector's scope.
  if (in.payload && in.payload->is_object()) request.payload = std::move(*in.payload);
  json answer;
  bool deduplicated = false;
  try {
    auto ingest = team::ingest_inbound(orchestrator, orchestrator->manifests(), std::move(request));
    const team::IngestResult result = co_await std::move(ingest);
    const auto& e = result.event;
    deduplicated = result.duplicate;
    // A queued turn has no id yet; it is traced on the event once it starts.
    answer = json{{"accepted", true},
                  {"teamId", e.team_id},
                  {"connectorId", e.connector_id},
                  {"eventId", e.id},
                  {"sessionId", result.session_id},
                  {"turnId", result.turn_id ? json(*result.turn_id) : json(nullptr)},
                  {"deduplicated", result.duplicate}};
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) {
    log::warn(kLogTarget, "team|rest_webhook|Fail", {{"connector_id", id}});
    co_return error_json_response(*failure);
  }
  log::info(kLogTarget, "team|rest_webhook|Success", {{"connector_id", id}, {"deduplicated", deduplicated ? "true" : "false"}});
  co_return json_response_with_status(202, answer);
}

}  // namespace vq::http::team_handlers
