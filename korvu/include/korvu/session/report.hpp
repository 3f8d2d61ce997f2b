#pragma once
// How a connection ended: the ConnectionReport of a connection that ended without
// error, the HandledConnection marker error (a connection the handler already
// answered itself, e.g. a refused login) and ConnectionOutcome, the value the
// connection handler hands to finalization.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvu/config.hpp"
#include "korvu/result.hpp"

namespace korvu::session {

using config::RelayMode;

// "StandardCopy", "IoUring" or "LinuxSplice": the engine's name in log fields.
std::string_view relay_mode_debug_name(RelayMode mode) noexcept;

// Bytes the relay delivered in each direction.
struct ConnectionTraffic {
  std::uint64_t upload_bytes = 0;    // player -> upstream
  std::uint64_t download_bytes = 0;  // upstream -> player

  friend bool operator==(const ConnectionTraffic&, const ConnectionTraffic&) = default;
};

struct ConnectionReport {
  ConnectionTraffic connection_traffic;
  std::optional<RelayMode> relay_mode;     // absent when nothing was relayed
  std::optional<std::string> target_addr;  // the upstream target's text form
  std::optional<std::string> rewrite_addr; // the address written into the forwarded handshake

  // A connection answered here (legacy ping, probe, status): zero traffic, no mode,
  // no addresses.
  static ConnectionReport handled_locally() { return {}; }

  friend bool operator==(const ConnectionReport&, const ConnectionReport&) = default;
};

// e.g. ConnectionReport { connection_traffic: ConnectionTraffic { upload_bytes: 0,
// download_bytes: 0 }, relay_mode: None, target_addr: None, rewrite_addr: None }
std::string debug_string(const ConnectionReport& report);

// The error a handler fails with once it has ended the connection on its own terms
// (a refused login answered with a kick packet). It carries the report finalization
// uses, exactly as if the report had been returned.
struct HandledConnection {
  static constexpr std::string_view kMessage = "connection already handled";

  ConnectionReport report;

  // The error as a context-chain Error, for callers that only display it.
  Error to_error() const { return Error(std::string(kMessage)); }
  // "HandledConnection(" + the report's debug form + ")".
  std::string debug_string() const;

  friend bool operator==(const HandledConnection&, const HandledConnection&) = default;
};

// What the connection handler returns: a report, the HandledConnection error, or
// any other error with its context chain.
using ConnectionOutcome = std::variant<ConnectionReport, HandledConnection, Error>;

// A report on success, the error otherwise.
ConnectionOutcome to_outcome(Result<ConnectionReport> result);

// Disconnect or failure: an error is a disconnect when its chain carries an I/O error
// of kind connection reset, broken pipe or unexpected end of file (the peer went
// away); any other error is a failure.
bool is_disconnect(const Error& error) noexcept;

}  // namespace korvu::session
