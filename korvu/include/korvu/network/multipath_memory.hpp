#pragma once
// Which upstream addresses do not speak Multipath TCP, remembered for a while.
//
// With `network.socket.multipath_tcp` every outbound socket is created as an MPTCP
// socket. Against a server that does not speak MPTCP the kernel falls back to plain
// TCP on the connected socket, but the socket stays an MPTCP one and every read and
// write still goes through the MPTCP layer, which costs a large share of the relay's
// throughput. So a connected socket's fallback is noted per upstream address, and
// for kPlainFor the next connections to that address are created as plain TCP
// sockets; after that one MPTCP attempt looks again. A DEBUG line (target
// `korvu::network::socket`) says when the choice for an address changes.
//
// Thread-safe (one short lock, never held across a suspension point); bounded to
// kMaxAddresses entries (when full, expired entries go first, and an address that
// finds no room simply keeps trying MPTCP, which is what the setting asks for).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

namespace korvu::network {

class MultipathMemory {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kPlainFor{10};
  static constexpr std::size_t kMaxAddresses = 4096;

  explicit MultipathMemory(std::function<Clock::time_point()> now = Clock::now);
  ~MultipathMemory();
  MultipathMemory(const MultipathMemory&) = delete;
  MultipathMemory& operator=(const MultipathMemory&) = delete;

  // Whether the next connection to `upstream` should be attempted over MPTCP.
  bool try_multipath(const boost::asio::ip::tcp::endpoint& upstream);
  // What a connected MPTCP socket to `upstream` reported: fell back to TCP or not.
  void record(const boost::asio::ip::tcp::endpoint& upstream, bool fell_back);

  std::size_t size() const;

 private:
  struct State;
  std::function<Clock::time_point()> now_;
  std::unique_ptr<State> state_;
};

// The process's memory, used by the outbound connect.
MultipathMemory& multipath_memory();

// For a connected socket created as MPTCP: true when the kernel fell back to plain
// TCP (the peer did not answer in MPTCP). False when MPTCP is in use or the kernel
// cannot tell.
bool multipath_fell_back(int fd) noexcept;

}  // namespace korvu::network
