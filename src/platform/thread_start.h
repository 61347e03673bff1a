// The one way the program starts a thread: its body runs with an alternate signal stack of its own.
// A crash handler cannot run on a stack that has overflowed, so without one a stack overflow on
// that thread kills the process before the crash filter (exception_filter.h) sees anything.
//
//   worker_ = std::thread(platform::WithSignalStack([this] { Run(); }));
//   std::thread(platform::WithSignalStack(&Proc), argument).detach();
//   std::async(std::launch::async, platform::WithSignalStack(&Querier::Task), this, id);
//
// A std::jthread body that takes a stop_token still gets it.
#pragma once

#include <signal.h>

#include <concepts>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

namespace platform {

// An alternate signal stack for the calling thread while the object lives (with a guard page
// below it); the thread's previous one is back when it goes.
class ThreadSignalStack {
 public:
  ThreadSignalStack();
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

  bool installed() const { return installed_; }

 private:
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  stack_t previous_{};
  bool installed_ = false;
};

// `body` as a thread entry that runs it under a ThreadSignalStack, with the arguments it is given.
template <class F>
auto WithSignalStack(F&& body) {
  using Body = std::decay_t<F>;
  return [body = Body(std::forward<F>(body))]<class... Args>(Args&&... args) mutable -> decltype(auto)
    requires std::invocable<Body&, Args...>
  {
    const ThreadSignalStack stack;
    return std::invoke(body, std::forward<Args>(args)...);
  };
}

}  // namespace platform
