#pragma once
// The traffic accounting seen from finalization: told once when a connection that
// carries a connection id ends. The traffic reporter implements it.

#include <cstdint>
#include <string>

namespace korvu::session {

class TrafficSink {
 public:
  virtual ~TrafficSink() = default;
  // The connection ended with these byte counts (upload: player -> upstream). Called
  // from the connection's task; must not block (send the closed report elsewhere).
  virtual void finish(const std::string& connection_id, std::uint64_t upload, std::uint64_t download) = 0;
};

}  // namespace korvu::session
