/*
 * Turns one login check into an open request to the control service, awaits the decision, and maps
 * it to the handler's JoinOutcome. A denial passes its kick reason through unchanged. An allow has
 * its target address and optional rewrite address parsed into runtime addresses. Each return path
 * counts exactly one login metric by result, and only address failures get context added to their
 * error.
 */
#include "proxy/hooks.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "korvu/metrics/metrics.hpp"
#include "korvu/minecraft/runtime_address.hpp"
#include "korvu/network/address.hpp"

namespace vardel_korvu::proxy {
namespace {

constexpr std::string_view kTarget = "vardel_korvu::proxy::hooks";

void count_login(korvu::metrics::LoginResult result) noexcept { korvu::metrics::metrics().logins[result].inc(); }

}  // namespace

// A key that is set to an empty string stays empty; only an unset key becomes "default".
std::string entry_node_key_of(const korvu::config::ApiConfig& config) {
  return config.entry_node_key.value_or("default");
}

boost::asio::awaitable<korvu::Result<korvu::connection::JoinOutcome>> check_join(const korvu::log::Span& span,
                                                                                korvu::connection::JoinCheck check,
                                                                                const JoinHookContext& context) {
  KLOG_TRACE_IN(span, kTarget, "[CONNECT/LOGIN] parsed login hello", {"player_name", check.player_name},
                {"player_uuid", check.player_uuid}, {"login_start_bytes", check.login_start_bytes});

  api::JoinRequest request;
  request.player_name = std::move(check.player_name);
  request.player_uuid = std::move(check.player_uuid);
  // Without a peer address, client_addr stays unset, and open_query sends it as an empty value.
  if (check.peer_addr) request.client_addr = korvu::network::format_socket_address(check.peer_addr->data());
  // client_host is passed on as received, including any embedded NUL bytes.
  request.client_host = std::move(check.client_host);
  request.entry_node_key = context.entry_node_key;
  request.korvu_online = check.online_count;
  request.protocol_version = check.protocol_version;

  // A failed call returns the API's error unchanged, with no context added and no decision line
  // logged.
  korvu::Result<api::JoinDecision> decision = co_await context.api.open(std::move(request));
  if (!decision) {
    count_login(korvu::metrics::LoginResult::ControlApiError);
    co_return std::move(decision).error();
  }

  // Deny is tested first; any other decision is taken as Allow by the std::get below.
  if (auto* deny = std::get_if<api::Deny>(&*decision)) {
    KLOG_INFO_IN(span, kTarget, "[CONNECT/LOGIN] API denied player join", {"kick_reason", deny->kick_reason});
    count_login(korvu::metrics::LoginResult::Denied);
    co_return korvu::connection::JoinDenied{std::move(deny->kick_reason)};
  }

  api::Allow& allow = std::get<api::Allow>(*decision);
  // Left default-constructed when there is no rewrite, so the log line carries rewrite_addr as
  // absent rather than as empty text.
  korvu::log::FieldValue rewrite_field;
  if (allow.rewrite_host_addr) rewrite_field = korvu::log::FieldValue(*allow.rewrite_host_addr);
  KLOG_INFO_IN(span, kTarget, "[CONNECT/LOGIN] API allowed player join", {"target_addr", allow.host_addr},
               {"rewrite_addr", rewrite_field});

  // Parsing starts only after the allow line has been logged, so a rejected address still leaves
  // that line behind.
  korvu::Result<korvu::minecraft::RuntimeAddress> target = korvu::minecraft::parse_runtime_address(allow.host_addr);
  // An answer naming an address that cannot be used is the control service's error.
  if (!target) {
    count_login(korvu::metrics::LoginResult::ControlApiError);
    co_return std::move(target).error().context("parse login target address");
  }
  std::optional<korvu::minecraft::RuntimeAddress> rewrite;
  if (allow.rewrite_host_addr) {
    korvu::Result<korvu::minecraft::RuntimeAddress> parsed =
        korvu::minecraft::parse_runtime_address(*allow.rewrite_host_addr);
    if (!parsed) {
      count_login(korvu::metrics::LoginResult::ControlApiError);
      co_return std::move(parsed).error().context("parse login rewrite address");
    }
    rewrite = std::move(parsed).value();
  }
  // Admitted is counted only after both addresses have parsed.
  count_login(korvu::metrics::LoginResult::Admitted);
  co_return korvu::connection::JoinAllowed{std::move(target).value(), std::move(rewrite), std::move(allow.connect_id)};
}

}  // namespace vardel_korvu::proxy
