#pragma once
// A stand-in for the chat runtime behind the team orchestrator's turn port: started turns are
// stored in the real session store as "in_progress" with their user message, and stay running
// until the test finishes them (with an optional assistant reply).
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "biz/team/turn_port.hpp"
#include "common/error.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"
#include "domain/session/session_repository.hpp"

namespace vq::test {

class FakeTeamTurns final : public team::TeamTurnPort {
 public:
  struct Started {
    team::TeamTurnStart start;
    std::string turn_id;
  };
  struct Steered {
    std::string session_id;
    std::string text;
  };

  explicit FakeTeamTurns(std::shared_ptr<session::SessionRepository> sessions) : sessions_(std::move(sessions)) {}

  rt::Task<std::string> start_turn(team::TeamTurnStart start) override {
    std::string turn_id = start.request_id.value_or("turn_" + short_hex(12));
    {
      std::lock_guard lock(mu_);
      if (rival_next_) {  // another starter takes the session between the caller's look and its start
        rival_next_ = false;
        active_[start.session_id] = {"turn_rival", start.team_id.value_or("")};
      }
      if (active_.contains(start.session_id) || !starting_.insert(start.session_id).second)
        throw Error("[CONFLICT] session already has an active turn");
      if (fail_next_) {
        fail_next_ = false;
        starting_.erase(start.session_id);
        throw Error("[INTERNAL] start refused");
      }
    }
    // The turn's row and input are stored before the turn shows as active, so a test that
    // finishes it as soon as it is active never writes an answer for a turn not yet stored.
    try {
      session::TurnRecord turn{turn_id, start.session_id, "in_progress", unix_ms(), {}, {}};
      co_await sessions_->create_turn(std::move(turn));
      session::StoredSessionMessage user;
      user.id = "msg_" + short_hex(12);
      user.session_id = start.session_id;
      user.turn_id = turn_id;
      user.role = "user";
      user.content = start.message;
      user.created_at_unix_ms = unix_ms();
      co_await sessions_->append_message(user);
    } catch (...) {
      std::lock_guard lock(mu_);
      starting_.erase(start.session_id);
      throw;
    }
    {
      std::lock_guard lock(mu_);
      starting_.erase(start.session_id);
      active_[start.session_id] = {turn_id, start.team_id.value_or("")};
      started_.push_back({start, turn_id});  // seen as started as soon as it is active
    }
    co_return turn_id;
  }

  rt::Task<void> steer(std::string session_id, std::string text) override {
    std::lock_guard lock(mu_);
    if (!active_.contains(session_id)) throw Error("[CONFLICT] session has no active model turn");
    steered_.push_back({std::move(session_id), std::move(text)});
    co_return;
  }

  rt::Task<std::optional<std::string>> queue_behind_running_turn(std::string session_id, std::string text) override {
    std::lock_guard lock(mu_);
    if (!active_.contains(session_id)) co_return std::nullopt;
    queued_.push_back({std::move(session_id), std::move(text)});
    co_return "queue_" + std::to_string(queued_.size());
  }

  bool has_active_turn(const std::string& session_id) override {
    std::lock_guard lock(mu_);
    return active_.contains(session_id);
  }
  bool stop_active_turn(const std::string& session_id) override {
    std::lock_guard lock(mu_);
    if (active_.erase(session_id) == 0) return false;
    stopped_.insert(session_id);
    return true;
  }
  std::vector<std::string> active_turn_sessions_of_team(const std::string& team_id) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [s, a] : active_)
      if (a.team_id == team_id) out.push_back(s);
    return out;
  }
  std::shared_ptr<rt::Notify> turn_end_notifier(const std::string& session_id) override {
    std::lock_guard lock(mu_);
    auto& n = notifiers_[session_id];
    if (!n) n = std::make_shared<rt::Notify>();
    return n;
  }

  // Ends the session's running turn with `status`, storing `reply` as its answer when given; an
  // `error` is stored in the answer's metadata, as a failed turn keeps it.
  rt::Task<void> finish(std::string session_id, std::string status, std::optional<std::string> reply,
                        std::optional<std::string> error = std::nullopt) {
    std::string turn_id;
    {
      std::lock_guard lock(mu_);
      turn_id = active_.at(session_id).turn_id;
    }
    if (reply || error) {
      session::StoredSessionMessage m;
      m.id = "msg_" + short_hex(12);
      m.session_id = session_id;
      m.turn_id = turn_id;
      m.role = "assistant";
      m.content = reply.value_or("");
      if (error) m.metadata_json = nlohmann::json{{"error", *error}}.dump();
      m.created_at_unix_ms = unix_ms();
      co_await sessions_->append_message(m);
    }
    co_await sessions_->update_turn_status(turn_id, status, unix_ms());
    std::shared_ptr<rt::Notify> notifier;
    {
      std::lock_guard lock(mu_);
      active_.erase(session_id);
      notifier = notifiers_[session_id];
    }
    if (notifier) notifier->notify_waiters();
  }

  std::vector<Started> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<Steered> steered() {
    std::lock_guard lock(mu_);
    return steered_;
  }
  // Texts queued behind a running turn (session id and text, as steers are kept).
  std::vector<Steered> queued() {
    std::lock_guard lock(mu_);
    return queued_;
  }
  // Sessions whose turn was stopped through the port.
  std::set<std::string> stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  void fail_next_start() {
    std::lock_guard lock(mu_);
    fail_next_ = true;
  }
  // The next start finds a turn of someone else already running in its session.
  void rival_next_start() {
    std::lock_guard lock(mu_);
    rival_next_ = true;
  }

 private:
  struct Active {
    std::string turn_id;
    std::string team_id;
  };
  std::shared_ptr<session::SessionRepository> sessions_;
  std::mutex mu_;
  std::map<std::string, Active> active_;
  bool rival_next_ = false;
  std::set<std::string> starting_;  // sessions whose turn is being stored
  std::set<std::string> stopped_;
  std::map<std::string, std::shared_ptr<rt::Notify>> notifiers_;
  std::vector<Started> started_;
  std::vector<Steered> steered_;
  std::vector<Steered> queued_;
  bool fail_next_ = false;
};

}  // namespace vq::test
