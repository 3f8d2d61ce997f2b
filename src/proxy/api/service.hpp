#pragma once
// The client of the control service: the only code that talks to it. Three calls:
// open (once per login: may the player join, and where to), traffic (the periodic
// per-connection report; the answer names connections to end) and closed (the final
// report of a connection).
//
// Two variants behind one interface, chosen by `api.mode`:
// - Http: the three endpoint URLs resolved once at build, one pooled HTTP/1.1 client
//   driven by a thread of its own (see client.hpp). Immutable after the build.
// - Mock: answers open from the configuration alone (connection ids
//   "<prefix>-1", "<prefix>-2", ... in allocation order; denials take no number),
//   traffic and closed do nothing and succeed.
//
// Thread safety: shared by every connection task, the traffic job and the closed
// reports; every call may run from any thread, concurrently. Calls never block the
// calling thread: each completes on the awaiting coroutine's executor. A caller that
// is cancelled while waiting drops its request.
//
// Every call is one attempt: nothing is retried, queued or cached. This module logs
// nothing; callers log its errors. A caller holds its reference to the service until
// its calls have completed (the calls are coroutines on the service object).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvu/config.hpp"
#include "korvu/result.hpp"

namespace vardel_korvu::api {

// The input of open. Sent as seven query parameters in this member order; an absent
// optional member is sent with an empty value.
struct JoinRequest {
  std::optional<std::string> player_name;
  std::optional<std::string> player_uuid;  // hyphenated lower case
  std::optional<std::string> client_addr;  // "1.2.3.4:5" or "[::1]:5"
  std::string client_host;                 // the handshake's server address, as received
  std::string entry_node_key;
  std::int32_t korvu_online = 0;
  std::int32_t protocol_version = 0;
};

// open's answers.
struct Allow {
  std::string host_addr;                         // the upstream address to connect to
  std::optional<std::string> rewrite_host_addr;  // written into the forwarded handshake
  std::optional<std::string> connect_id;         // absent: relayed but never reported
  bool operator==(const Allow&) const = default;
};

struct Deny {
  std::string kick_reason;  // may be empty
  bool operator==(const Deny&) const = default;
};

using JoinDecision = std::variant<Allow, Deny>;

class ApiService {
 public:
  virtual ~ApiService() = default;

  // Asks whether a player may join.
  // Http errors: "join api request failed: <cause>" (transport, time-out, unreadable
  // or undecodable body) or "join API returned <code> <reason phrase>" for any status
  // other than 200, 401, 403 and 503.
  virtual boost::asio::awaitable<korvu::Result<JoinDecision>> open(JoinRequest request) = 0;

  // Reports the totals relayed so far on one connection (send: player to upstream,
  // recv: upstream to player). Returns the connection ids the control service wants
  // ended, in the order received, duplicates kept. The mock returns an empty list
  // without a request (callers skip it anyway, see is_mock()).
  // Http errors: "traffic api request failed: <cause>", including statuses 400-599.
  virtual boost::asio::awaitable<korvu::Result<std::vector<std::string>>> traffic(
      std::string connection_id, std::uint64_t send_bytes, std::uint64_t recv_bytes) = 0;

  // Reports a connection's final totals. The response body is never read.
  // Http errors: "closed api request failed: <cause>", including statuses 400-599.
  virtual boost::asio::awaitable<korvu::Result<void>> closed(std::string connection_id,
                                                             std::uint64_t send_bytes,
                                                             std::uint64_t recv_bytes) = 0;

  // True for the mock: the traffic job sends nothing and ends nothing in mock mode.
  virtual bool is_mock() const noexcept = 0;
};

// Builds Http when `api.mode` is "http", Mock otherwise. Only the Http build fails:
// "invalid api.bearer_token header: ...", "failed to build the HTTP client: ...",
// "http api requires api.base_url", "invalid api.base_url: ...",
// "invalid join url: ...", "invalid traffic url: ...", "invalid closed url: ...".
// The Http variant owns a worker thread; it stops when the service is destroyed.
korvu::Result<std::unique_ptr<ApiService>> build_api_service(const korvu::config::ApiConfig& config);

}  // namespace vardel_korvu::api
