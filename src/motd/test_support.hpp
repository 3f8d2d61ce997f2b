#pragma once
// Test helpers of the status service tests: an io_context on a thread of its own, a
// blocking loopback client with bounded waits, a listener that never accepts, and a
// log capture. Every wait is bounded by kWait.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <future>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "korvu/log.hpp"
#include "korvu/minecraft/packet_io.hpp"
#include "korvu/minecraft/protocol.hpp"
#include "korvu/minecraft/wire.hpp"
#include "korvu/runtime/blocking_pool.hpp"
#include "korvu/unique_fd.hpp"

namespace vardel_korvu::motd::testing {

using Bytes = std::vector<std::uint8_t>;
inline constexpr auto kWait = std::chrono::seconds(10);

// An io_context run by one thread for the lifetime of the object.
class IoThread {
 public:
  IoThread() : work_(boost::asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~IoThread() {
    // A blocking-pool job lets go of the context's work only after it has posted its
    // result: the pool must be idle before the context goes (bounded wait).
    auto& pool = korvu::runtime::blocking_pool();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (pool.idle_count() < pool.thread_count() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  boost::asio::io_context& context() { return ioc_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

template <class T>
boost::asio::awaitable<void> complete_into(boost::asio::awaitable<T> op, std::shared_ptr<std::promise<T>> done) {
  done->set_value(co_await std::move(op));
}

// Starts `op` on `io`; its result arrives through the future.
template <class T>
std::future<T> spawn_on(IoThread& io, boost::asio::awaitable<T> op) {
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> result = done->get_future();
  boost::asio::co_spawn(io.context(), complete_into(std::move(op), done), [](std::exception_ptr e) {
    if (e) ADD_FAILURE() << "exception escaped a test coroutine";
  });
  return result;
}

// The result of `future`, or nullopt (and a test failure) when none comes within kWait.
template <class T>
std::optional<T> wait_for(std::future<T>& future) {
  if (future.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not complete in time";
    return std::nullopt;
  }
  return future.get();
}

// Runs `op` on `io` and waits for its result (nullopt, and a test failure, when it
// does not complete within kWait).
template <class T>
std::optional<T> run_on(IoThread& io, boost::asio::awaitable<T> op) {
  std::future<T> result = spawn_on(io, std::move(op));
  return wait_for(result);
}

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A listening socket on 127.0.0.1 with a kernel-chosen port that nobody accepts on:
// connects complete in the kernel, and whatever is sent is never answered.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_.get(), 16) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "silent listener set-up failed";
    }
    port_ = ntohs(addr.sin_port);
  }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Whether a connection is waiting in the backlog (none was ever accepted).
  bool has_pending_connection() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  korvu::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// A blocking client socket whose reads wait at most kWait.
class TestClient {
 public:
  explicit TestClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr = loopback(port);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect failed";
  }

  void send(const Bytes& bytes) {
    ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Appends what arrives within the wait to `received_`; false on end of stream.
  bool receive_some() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) {
      ADD_FAILURE() << "nothing arrived in time";
      return false;
    }
    std::uint8_t chunk[65536];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    received_.insert(received_.end(), chunk, chunk + n);
    return true;
  }

  // The next `n` bytes, or nullopt when the stream ends first.
  std::optional<Bytes> read_exactly(std::size_t n) {
    while (received_.size() < n) {
      if (!receive_some()) return std::nullopt;
    }
    Bytes out(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(n));
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }

  // The next frame (length prefix included), or nullopt when the stream ends first.
  std::optional<Bytes> read_frame() {
    for (;;) {
      korvu::minecraft::ByteSpan pending(received_);
      auto length = korvu::minecraft::read_varint(pending);
      if (length.ok()) {
        const std::size_t prefix = received_.size() - pending.size();
        return read_exactly(prefix + static_cast<std::size_t>(length.value()));
      }
      if (!receive_some()) return std::nullopt;
    }
  }

  // Everything until the peer closes.
  Bytes read_to_end() {
    while (receive_some()) {
    }
    Bytes out = std::move(received_);
    received_.clear();
    return out;
  }
  bool saw_eof() const { return eof_; }

 private:
  korvu::UniqueFd fd_;
  Bytes received_;
  bool eof_ = false;
};

// What a fake upstream server saw on its one connection.
struct UpstreamSeen {
  Bytes preamble;  // the first `preamble_size` bytes, before the handshake
  std::optional<korvu::minecraft::Handshake> handshake;
  Bytes status_request;  // the frame after the handshake, as received
  std::optional<std::int64_t> ping;
};

// A fake upstream Minecraft server: accepts one connection, reads `preamble_size`
// bytes (a PROXY header), the handshake and the status request, answers with
// `status_json`, then echoes one ping (unless `answer_ping` is false) and waits for the
// client to close.
inline boost::asio::awaitable<UpstreamSeen> fake_upstream(boost::asio::ip::tcp::acceptor& acceptor,
                                                          std::string status_json, bool answer_ping = true,
                                                          std::size_t preamble_size = 0) {
  namespace asio = boost::asio;
  namespace mc = korvu::minecraft;
  UpstreamSeen seen;
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return seen;
  if (preamble_size > 0) {
    seen.preamble.resize(preamble_size);
    auto [read_ec, read] = co_await asio::async_read(socket, asio::buffer(seen.preamble),
                                                     asio::as_tuple(asio::use_awaitable));
    if (read_ec) co_return seen;
  }
  mc::PacketReader reader;
  auto handshake = co_await reader.read_packet(socket, 4096);
  if (!handshake) co_return seen;
  if (auto decoded = mc::decode_handshake(*handshake)) seen.handshake = *decoded;
  auto request = co_await reader.read_packet(socket, 4096);
  if (!request) co_return seen;
  if (auto bytes = request->to_wire_bytes()) seen.status_request.assign(bytes->begin(), bytes->end());
  auto response = mc::encode_status_response(status_json);
  if (!response) co_return seen;
  auto [write_ec, n] = co_await asio::async_write(socket, asio::buffer(response->data(), response->size()),
                                                  asio::as_tuple(asio::use_awaitable));
  if (write_ec) co_return seen;
  auto ping = co_await reader.read_packet(socket, 1024);
  if (!ping) co_return seen;
  if (auto payload = mc::decode_ping_request(*ping)) seen.ping = *payload;
  if (answer_ping && seen.ping) {
    auto pong = mc::encode_pong(*seen.ping);
    co_await asio::async_write(socket, asio::buffer(pong->data(), pong->size()), asio::as_tuple(asio::use_awaitable));
  }
  (void)co_await reader.read_packet(socket, 1024);  // until the relay closes
  co_return seen;
}

inline Bytes to_bytes(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

}  // namespace vardel_korvu::motd::testing
