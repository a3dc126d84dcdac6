#pragma once
// Installs a process-wide service for the rest of a scope and puts back what was there before,
// so a test executable run whole does not see one test's services in the next:
//
//   test::ScopedInstall store(analytics::install_analytics_store, std::make_shared<AnalyticsStore>());
//   store.replace(nullptr);  // within the scope: this value instead (still restored at the end)
//
// `install` takes the new value and returns the one it replaced.
#include <type_traits>
#include <utility>

namespace vq::test {

template <class Install, class Value>
class ScopedInstall {
 public:
  ScopedInstall(Install install, std::type_identity_t<Value> value)
      : install_(install), previous_(install_(std::move(value))) {}
  ~ScopedInstall() { (void)install_(std::move(previous_)); }
  ScopedInstall(const ScopedInstall&) = delete;
  ScopedInstall& operator=(const ScopedInstall&) = delete;

  void replace(Value value) { (void)install_(std::move(value)); }

 private:
  Install install_;
  Value previous_;
};

// The value's type is the install function's: `nullptr` or a lambda convert to it.
template <class Value>
ScopedInstall(Value (*)(Value), std::type_identity_t<Value>) -> ScopedInstall<Value (*)(Value), Value>;

}  // namespace vq::test
