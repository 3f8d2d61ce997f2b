#pragma once
// The join hooks: between the connection handler and the control API. For each
// login they ask the API service whether the player may join and turn its decision
// into what the handler acts on: an allowed join with parsed upstream addresses, a
// denial with the reason to show the player, or an error. They log the decision and
// never touch the client socket. Log target `vardel_korvu::proxy::hooks`, inside the
// connection's span.
//
// JoinHookContext is built once at start-up, owned by the process state and read by
// every connection task; check_join may run from many connection tasks at once.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvu/config.hpp"
#include "korvu/log.hpp"
#include "korvu/result.hpp"
#include "korvu/connection/services.hpp"
#include "proxy/api/service.hpp"

namespace vardel_korvu::proxy {

struct JoinHookContext {
  std::string entry_node_key;  // entry_node_key_of(api config)
  api::ApiService& api;
};

// `api.entry_node_key`, or "default" when it is not set.
std::string entry_node_key_of(const korvu::config::ApiConfig& config);

// Asks the control service about one login. Returns JoinAllowed with the parsed
// target and rewrite addresses and the connection id, or JoinDenied with the kick
// reason (passed on unchanged, also when empty). Errors:
//  - the API service's own error, unchanged ("join api request failed: ...",
//    "join API returned ..."); nothing is logged here;
//  - "parse login target address" over the address parser's error;
//  - "parse login rewrite address" over the address parser's error.
// Names are not resolved here: that happens when the upstream path connects.
boost::asio::awaitable<korvu::Result<korvu::connection::JoinOutcome>> check_join(const korvu::log::Span& span,
                                                                                korvu::connection::JoinCheck check,
                                                                                const JoinHookContext& context);

}  // namespace vardel_korvu::proxy
