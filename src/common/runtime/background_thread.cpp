#include "common/runtime/background_thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vq::rt {

namespace {

// Never destroyed: the last thread to end still signals it while the process exits.
struct Running {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;
};
Running& running() {
  static Running* r = new Running;
  return *r;
}

}  // namespace

bool start_background_thread(std::string name, std::function<void()> job) {
  Running& r = running();
  {
    std::lock_guard lock(r.mutex);
    ++r.count;
  }
  auto end = [&r] {
    {
      std::lock_guard lock(r.mutex);
      --r.count;
    }
    r.idle.notify_all();
  };
  try {
    // Named from inside, before the job runs: naming it from here could come after the job started.
    std::thread thread([job = std::move(job), end, name = name.substr(0, 15)] {
      ::pthread_setname_np(::pthread_self(), name.c_str());
      try {
        job();
      } catch (...) {
        // A background job reports its own failures; nothing may escape a thread.
      }
      end();
    });
    thread.detach();
    return true;
  } catch (const std::exception&) {
    end();
    return false;
  }
}

bool wait_background_threads(std::chrono::milliseconds limit) {
  Running& r = running();
  std::unique_lock lock(r.mutex);
  return r.idle.wait_for(lock, limit, [&r] { return r.count == 0; });
}

}  // namespace vq::rt
