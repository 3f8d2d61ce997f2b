#pragma once
// NamedThread: the one way this program starts a thread of its own. Every thread
// gets a name (at most 15 characters, shown by top and ps; a longer one is not
// applied) and a stack of kThreadStack bytes instead of the 8 MiB pthread default:
// no thread here keeps more than a few KiB on its stack, and every relay of the
// blocking engines holds one or two of them. Joined on destruction unless detached.
// Move-only, one owner.

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "korvu/result.hpp"

namespace korvu {

inline constexpr std::size_t kThreadStack = 2 * 1024 * 1024;

// Names the calling thread (at most 15 characters; a longer name is not applied).
// NamedThread's threads name themselves; this serves threads the program did not
// start (a pool's, a test's).
void set_thread_name(const char* name) noexcept;

namespace thread_detail {
Result<pthread_t> start(const std::string& name, std::size_t stack, void* (*entry)(void*), void* arg);
template <class Fn>
struct Start {
  std::string name;
  Fn fn;
};
// The thread names itself before its work begins, so the work never runs under the
// creator's name.
template <class Fn>
void* run(void* arg) {
  std::unique_ptr<Start<Fn>> start(static_cast<Start<Fn>*>(arg));
  set_thread_name(start->name.c_str());
  start->fn();
  return nullptr;
}
}  // namespace thread_detail

class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&& other) noexcept : id_(std::exchange(other.id_, std::nullopt)) {}
  NamedThread& operator=(NamedThread&& other) noexcept {
    if (this != &other) {
      join();
      id_ = std::exchange(other.id_, std::nullopt);
    }
    return *this;
  }
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread() { join(); }

  // Starts `fn` (which must not throw) on a new thread with `stack` bytes of stack.
  // Fails with "spawn <name> thread: <reason>" (the errno as the code); `fn` is then
  // destroyed without running.
  template <class Fn>
  static Result<NamedThread> spawn(const std::string& name, Fn fn, std::size_t stack = kThreadStack) {
    auto boxed = std::make_unique<thread_detail::Start<Fn>>(thread_detail::Start<Fn>{name, std::move(fn)});
    Result<pthread_t> id = thread_detail::start(name, stack, &thread_detail::run<Fn>, boxed.get());
    if (!id) return std::move(id).error();
    (void)boxed.release();  // the thread owns it now
    NamedThread thread;
    thread.id_ = *id;
    return thread;
  }

  bool joinable() const noexcept { return id_.has_value(); }
  void join() noexcept;
  void detach() noexcept;

 private:
  std::optional<pthread_t> id_;
};

}  // namespace korvu
