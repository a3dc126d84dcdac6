#include "common/process/port_fence.hpp"
#include "common/util/os_error.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

namespace vq::process {
namespace {

constexpr std::string_view kFenceUnavailable = "Shell sandbox unavailable: ";

// The Landlock interface as of ABI 4 (older system headers lack the network part).
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
};
struct NetPortAttr {
  std::uint64_t allowed_access = 0;
  std::uint64_t port = 0;
};
constexpr std::uint64_t kConnectTcp = 1ull << 1;
constexpr int kRuleNetPort = 2;
constexpr unsigned kRulesetVersion = 1u << 0;
constexpr long kFirstAbiWithTcp = 4;

std::string errno_text(const char* what) { return std::string(what) + ": " + os_error_text(errno); }

// ---- the registry of fenced ports ----

std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}
// Never destroyed: listeners may let go of their ports during exit.
std::multiset<std::uint16_t>& held_ports() {
  static auto* ports = new std::multiset<std::uint16_t>();
  return *ports;
}

std::vector<std::uint16_t> distinct_held_ports_locked() {
  std::vector<std::uint16_t> out;
  for (const auto port : held_ports())
    if (out.empty() || out.back() != port) out.push_back(port);
  return out;
}

// ---- the socket filter ----

// A classic BPF program with named jump targets, resolved at the end.
class FilterBuilder {
 public:
  static constexpr int kNext = -1;
  void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void mask(std::uint32_t bits) { code_.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, bits)); }
  void ret(std::uint32_t value) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, value)); }
  void jump_if(std::uint32_t value, int when_equal, int otherwise = kNext) {
    jumps_.push_back({code_.size(), when_equal, otherwise});
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
  }
  void label(int id) { labels_[id] = code_.size(); }
  std::vector<sock_filter> finish() {
    for (const Jump& j : jumps_) {
      auto offset = [&](int target) -> std::uint8_t {
        if (target == kNext) return 0;
        return static_cast<std::uint8_t>(labels_.at(target) - (j.at + 1));
      };
      code_[j.at].jt = offset(j.when_equal);
      code_[j.at].jf = offset(j.otherwise);
    }
    return code_;
  }

 private:
  struct Jump {
    std::size_t at;
    int when_equal, otherwise;
  };
  std::vector<sock_filter> code_;
  std::map<int, std::size_t> labels_;
  std::vector<Jump> jumps_;
};

constexpr std::uint32_t arg_offset(int i) {
  // The low half of the 64-bit argument: every argument looked at is an int.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * i);
#else
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * i + 4);
#endif
}

// Internet stream sockets must be TCP (protocol 0 or IPPROTO_TCP): the port rules cover TCP
// only, and MPTCP falls back to TCP against a plain listener. SMC sockets fall back to TCP the
// same way; io_uring can open sockets without the socket call. Everything else is allowed.
std::vector<sock_filter> socket_filter() {
  enum { kForeign, kCheckSocket, kStream, kRefuseProtocol, kRefuseFamily, kNoSys, kAllow };
  constexpr std::uint32_t kArch = offsetof(seccomp_data, arch);
  constexpr std::uint32_t kNr = offsetof(seccomp_data, nr);
  FilterBuilder f;
  f.load(kArch);
#if defined(__x86_64__)
  f.jump_if(AUDIT_ARCH_X86_64, FilterBuilder::kNext, kForeign);
  f.load(kNr);
  f.mask(~static_cast<std::uint32_t>(__X32_SYSCALL_BIT));  // x32 calls are the same calls
#elif defined(__aarch64__)
  f.jump_if(AUDIT_ARCH_AARCH64, FilterBuilder::kNext, kForeign);
  f.load(kNr);
#else
#error "no socket filter for this architecture"
#endif
  f.jump_if(__NR_socket, kCheckSocket);
  f.jump_if(__NR_io_uring_setup, kNoSys, kAllow);
  f.label(kForeign);
#if defined(__x86_64__)
  // 32-bit programs: socket (359) is checked like the native call; socketcall (102) hides its
  // arguments in memory, so it may not create sockets at all.
  f.jump_if(AUDIT_ARCH_I386, FilterBuilder::kNext, kNoSys);
  f.load(kNr);
  f.jump_if(359, kCheckSocket);
  f.jump_if(425, kNoSys);
  f.jump_if(102, FilterBuilder::kNext, kAllow);
  f.load(arg_offset(0));
  f.jump_if(1, kRefuseFamily, kAllow);
#else
  f.ret(SECCOMP_RET_ERRNO | ENOSYS);
#endif
  f.label(kCheckSocket);
  f.load(arg_offset(0));
  f.jump_if(AF_SMC, kRefuseFamily);
  f.jump_if(AF_INET, kStream);
  f.jump_if(AF_INET6, kStream, kAllow);
  f.label(kStream);
  f.load(arg_offset(1));
  f.mask(0xf);  // the type without SOCK_NONBLOCK and SOCK_CLOEXEC
  f.jump_if(SOCK_STREAM, FilterBuilder::kNext, kAllow);
  f.load(arg_offset(2));
  f.jump_if(0, kAllow);
  f.jump_if(IPPROTO_TCP, kAllow, kRefuseProtocol);
  f.label(kRefuseProtocol);
  f.ret(SECCOMP_RET_ERRNO | EPROTONOSUPPORT);
  f.label(kRefuseFamily);
  f.ret(SECCOMP_RET_ERRNO | EAFNOSUPPORT);
  f.label(kNoSys);
  f.ret(SECCOMP_RET_ERRNO | ENOSYS);
  f.label(kAllow);
  f.ret(SECCOMP_RET_ALLOW);
  return f.finish();
}

// Confines the calling thread, and so whatever it starts from now on. Answers the failure.
std::optional<std::string> confine_this_thread(const std::vector<std::uint16_t>& ports) {
  // Landlock and seccomp take no new privileges; bubblewrap sets this for the command anyway.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno_text("no_new_privs");
  if (!ports.empty()) {
    RulesetAttr attr;
    attr.handled_access_net = kConnectTcp;
    const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
    if (ruleset < 0) return errno_text("landlock ruleset");
    std::optional<std::string> failure;
    auto next = ports.begin();
    for (std::uint32_t port = 1; port <= 65535 && !failure; ++port) {
      if (next != ports.end() && *next == port) {
        ++next;
        continue;
      }
      NetPortAttr rule{kConnectTcp, port};
      if (::syscall(SYS_landlock_add_rule, ruleset, kRuleNetPort, &rule, 0) != 0) failure = errno_text("landlock rule");
    }
    if (!failure && ::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) failure = errno_text("landlock");
    ::close(ruleset);
    if (failure) return failure;
  }
  auto code = socket_filter();
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  // Without SECCOMP_FILTER_FLAG_TSYNC: this thread only.
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return errno_text("seccomp");
  return std::nullopt;
}

// ---- the fence threads ----

class FenceThread {
 public:
  explicit FenceThread(std::vector<std::uint16_t> ports) : thread_([this, ports = std::move(ports)] { serve(ports); }) {}

  std::optional<std::string> run(const std::function<void()>& start) {
    Job job{&start, nullptr, false};
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_up_; });
    if (failure_) return failure_;
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
    if (job.error) std::rethrow_exception(job.error);
    return std::nullopt;
  }

 private:
  struct Job {
    const std::function<void()>* start;
    std::exception_ptr error;
    bool done = false;
  };

  void serve(const std::vector<std::uint16_t>& ports) {
    auto failure = confine_this_thread(ports);
    std::unique_lock lock(mu_);
    if (failure) failure_ = std::string(kFenceUnavailable) + "cannot keep commands from the daemon's ports (" + *failure + ")";
    set_up_ = true;
    cv_.notify_all();
    if (failure_) return;
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      try {
        (*job->start)();
      } catch (...) {
        job->error = std::current_exception();
      }
      lock.lock();
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool set_up_ = false;
  std::optional<std::string> failure_;
  std::deque<Job*> queue_;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace

FencedPort::FencedPort(std::uint16_t port) : port_(port) {
  if (port_ == 0) return;
  std::lock_guard lock(registry_mutex());
  held_ports().insert(port_);
}

FencedPort::FencedPort(FencedPort&& other) noexcept : port_(std::exchange(other.port_, 0)) {}

FencedPort& FencedPort::operator=(FencedPort&& other) noexcept {
  if (this != &other) {
    FencedPort released(std::move(*this));
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

FencedPort::~FencedPort() {
  if (port_ == 0) return;
  std::lock_guard lock(registry_mutex());
  auto& ports = held_ports();
  if (const auto it = ports.find(port_); it != ports.end()) ports.erase(it);
}

std::vector<std::uint16_t> fenced_ports() {
  std::lock_guard lock(registry_mutex());
  return distinct_held_ports_locked();
}

std::optional<std::string> port_fence_unavailable_reason() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kRulesetVersion);
  if (abi >= kFirstAbiWithTcp) return std::nullopt;
  const std::string found = abi < 0 ? "Landlock is " + std::string(errno == EOPNOTSUPP ? "disabled" : "missing")
                                    : "Landlock ABI " + std::to_string(abi);
  return std::string(kFenceUnavailable) + "the kernel cannot keep commands from the daemon's ports (" + found +
         "; Landlock ABI 4, Linux 6.7 or newer, is needed)";
}

bool port_fence_supported() {
  static const bool supported = !port_fence_unavailable_reason();
  return supported;
}

std::optional<std::string> run_fenced(const std::function<void()>& start) {
  if (!port_fence_supported()) {
    start();
    return std::nullopt;
  }
  FenceThread* thread = nullptr;
  {
    std::lock_guard lock(registry_mutex());
    // Never destroyed: the threads must outlive every group leader they started.
    static auto* threads = new std::map<std::vector<std::uint16_t>, FenceThread*>();
    std::vector<std::uint16_t> ports = distinct_held_ports_locked();
    auto& slot = (*threads)[ports];
    if (!slot) slot = new FenceThread(std::move(ports));
    thread = slot;
  }
  return thread->run(start);
}

}  // namespace vq::process
