/*
 * Starts, joins and detaches the POSIX threads behind NamedThread. A failed stack-size setting or
 * pthread_create becomes an Error carrying the pthread return code, and the attribute object is
 * destroyed on both paths.
 */
#include "korvu/thread.hpp"

#include <system_error>

namespace korvu {

namespace thread_detail {

Result<pthread_t> start(const std::string& name, std::size_t stack, void* (*entry)(void*), void* arg) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  int err = ::pthread_attr_setstacksize(&attr, stack);
  pthread_t id{};
  if (err == 0) err = ::pthread_create(&id, &attr, entry, arg);
  ::pthread_attr_destroy(&attr);
  if (err != 0) {
    const std::error_code code(err, std::system_category());
    return Error("spawn " + name + " thread: " + code.message(), code);
  }
  return id;
}

}  // namespace thread_detail

void NamedThread::join() noexcept {
  // The id is cleared before the call, so a second join or detach, or the destructor after a join,
  // does nothing.
  if (id_) ::pthread_join(*std::exchange(id_, std::nullopt), nullptr);
}

void NamedThread::detach() noexcept {
  if (id_) ::pthread_detach(*std::exchange(id_, std::nullopt));
}

void set_thread_name(const char* name) noexcept { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace korvu
