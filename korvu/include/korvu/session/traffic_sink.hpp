#pragma once
// The traffic accounting seen from the connection path: told when a relayed
// connection that carries a connection id starts relaying (register_connection, from
// the upstream path) and once when it ends (finish, from finalization). The traffic
// reporter implements it.

#include <cstdint>
#include <optional>
#include <string>

#include "korvu/session/session.hpp"

namespace korvu::session {

class TrafficSink {
 public:
  virtual ~TrafficSink() = default;

  // The connection `connection_id` is connected upstream and about to be relayed.
  // `session` is the connection's record (its span and its shared cells, whose byte
  // counters the relay adds to). `client_fd` and `upstream_fd` are the connection's
  // two sockets, borrowed for the duration of the call only: the sink keeps
  // duplicates of its own (so a close order can never hit a reused descriptor number)
  // and releases them at finish. Shutting those duplicates down in both directions
  // ends the relay in every engine. Pass -1 for a socket that is not there. Called
  // from the connection's task; never blocks, cannot fail. The default does nothing.
  virtual void register_connection(const SessionRecord& session, const std::string& connection_id,
                                   std::optional<std::string> player_name,
                                   std::optional<std::string> player_uuid, int client_fd, int upstream_fd) {
    (void)session, (void)connection_id, (void)player_name, (void)player_uuid, (void)client_fd, (void)upstream_fd;
  }

  // The connection ended with these byte counts (upload: player -> upstream). Called
  // from the connection's task; must not block (send the closed report elsewhere).
  virtual void finish(const std::string& connection_id, std::uint64_t upload, std::uint64_t download) = 0;
};

}  // namespace korvu::session
