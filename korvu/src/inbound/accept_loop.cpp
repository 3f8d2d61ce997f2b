#include "korvu/inbound/accept_loop.hpp"

#include <cerrno>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvu/fd.hpp"
#include "korvu/inbound/listener.hpp"
#include "korvu/inbound/proxy_protocol.hpp"
#include "korvu/network/cidr.hpp"
#include "korvu/network/socket_options.hpp"
#include "korvu/unique_fd.hpp"
#include "korvu/runtime/task.hpp"
#include "korvu/metrics/metrics.hpp"

namespace korvu::inbound {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "korvu::inbound";

constinit std::atomic<std::uint64_t> g_total_accepted{0};

// The operating system's text is what the exit line shows; the call stays with the
// error for the full chain.
Error accept_error(int err) { return fd::os_error(err, "accept inbound connection: accept4"); }

Error wait_error(const boost::system::error_code& ec) {
  return Error::from_code("wait for inbound connection", ec).context("accept inbound connection");
}

std::optional<tcp::endpoint> peer_of(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return std::nullopt;
  if (storage.ss_family != AF_INET && storage.ss_family != AF_INET6) return std::nullopt;
  tcp::endpoint ep;
  std::memcpy(ep.data(), &storage, len);
  ep.resize(len);
  return ep;
}

// What admission takes from a configuration snapshot, worked out once per snapshot:
// whether limits apply, and the trusted fronts.
struct AdmissionPolicy {
  ConfigSnapshot snapshot;
  bool limited = false;
  std::optional<network::CidrSet> trusted;
  LimitSettings applied;  // the settings `guards.limits` has now

  void follow(ConfigSnapshot current, InboundGuards& guards) {
    snapshot = std::move(current);
    limited = snapshot->network.limits.has_value();
    LimitSettings settings = LimitSettings::from_config(snapshot->network.limits);
    if (settings != applied) {
      guards.limits.update(settings);
      applied = settings;
    }
    trusted.reset();
    const auto& proxy = snapshot->network.proxy_protocol;
    if (proxy && !proxy->trusted_proxies.empty()) {
      // Validated at load; a list that still fails trusts nobody.
      Result<network::CidrSet> parsed = network::CidrSet::parse(proxy->trusted_proxies);
      if (parsed) {
        trusted = std::move(parsed).value();
      } else {
        KLOG_WARN(kTarget, "ignoring trusted proxies", {"error", parsed.error().message()});
      }
    }
  }
};

asio::awaitable<void> run_connection(std::shared_ptr<const ConnectionTask> task, AcceptedConnection conn) {
  KLOG_TRACE_IN(conn.span, kTarget, "[CONNECT] accepted inbound connection",
                {"total_accepted", conn.total_accepted});
  co_await (*task)(std::move(conn));
}

}  // namespace

AcceptErrorKind classify_accept_error(int err) noexcept {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return AcceptErrorKind::WouldBlock;
    case EINTR:
      return AcceptErrorKind::Interrupted;
    // Linux passes pending network errors of the new connection, and firewall
    // refusals, up through accept(): they belong to that connection alone.
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case EPERM:
      return AcceptErrorKind::ConnectionFailed;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptErrorKind::ResourceExhausted;
    default:
      return AcceptErrorKind::ListenerBroken;
  }
}

std::uint64_t total_accepted_count() noexcept { return g_total_accepted.load(std::memory_order_relaxed); }

asio::awaitable<Error> accept_loop(tcp::acceptor listener, asio::io_context& ioc, const LiveConfig& live,
                                   InboundGuards& guards, ConnectionTask task) {
  // Shared with every connection started here: the loop may end (a shutdown signal)
  // while they still run.
  const auto shared_task = std::make_shared<const ConnectionTask>(std::move(task));
  const int listen_fd = listener.native_handle();
  boost::system::error_code ec;
  const tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) co_return Error::from_code("getsockname", ec).context("accept inbound connection");
  const tcp protocol = local.protocol();

  asio::steady_timer backoff_timer(listener.get_executor());
  auto backoff = kAcceptBackoffInitial;
  AdmissionPolicy policy;

  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      switch (classify_accept_error(err)) {
        case AcceptErrorKind::WouldBlock: {
          auto [wait_ec] = co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
          if (wait_ec) co_return wait_error(wait_ec);
          continue;
        }
        case AcceptErrorKind::Interrupted:
          continue;
        case AcceptErrorKind::ConnectionFailed:
          KLOG_DEBUG(kTarget, "skipped a pending connection that failed before accept",
                     {"error", fd::error_text(err)});
          continue;
        case AcceptErrorKind::ResourceExhausted: {
          KLOG_WARN(kTarget, "accept failed, backing off", {"error", fd::error_text(err)});
          metrics::metrics().accept_backoffs.inc();
          backoff_timer.expires_after(backoff);
          auto [wait_ec] = co_await backoff_timer.async_wait(asio::as_tuple(asio::use_awaitable));
          if (wait_ec) co_return wait_error(wait_ec);
          backoff = std::min(backoff * 2, kAcceptBackoffMax);
          continue;
        }
        case AcceptErrorKind::ListenerBroken:
          co_return accept_error(err);
      }
    }
    UniqueFd accepted(fd);
    backoff = kAcceptBackoffInitial;

    const std::uint64_t total_accepted = g_total_accepted.fetch_add(1, std::memory_order_relaxed) + 1;
    std::optional<tcp::endpoint> peer = peer_of(accepted.get());
    const std::string peer_text = peer ? network::format_socket_address(peer->data()) : std::string();

    ConfigSnapshot snapshot = live.load();
    if (snapshot != policy.snapshot) policy.follow(snapshot, guards);
    std::optional<minecraft::IpAddress> peer_ip;
    if (peer && (policy.limited || policy.trusted)) peer_ip = to_ip_endpoint(*peer).address;
    // A trusted front's own address says nothing about its client: it must send a
    // PROXY header, and the per-address limits wait for it.
    const bool trusted = policy.trusted && peer_ip && policy.trusted->contains(*peer_ip);
    AdmissionTicket ticket;
    if (policy.limited) {
      auto admitted = trusted || !peer_ip ? guards.limits.try_admit_unattributed() : guards.limits.try_admit(*peer_ip);
      if (!admitted) {
        guards.refuse(admitted.error(), peer_text);
        continue;  // closed by `accepted`, without a word to the peer
      }
      ticket = std::move(admitted).value();
    }

    log::Span span = KLOG_SPAN(log::Level::Info, "korvu::session", "connection", {"connection_id", {}},
                               {"peer_addr", peer ? log::FieldValue(peer_text) : log::FieldValue()},
                               {"player_name", {}}, {"player_uuid", {}});

    const Result<void> tuned = network::apply_stream_options(accepted.get(), snapshot->network.socket);
    if (!tuned) {
      KLOG_WARN_IN(span, kTarget, "failed to apply inbound socket options", {"error", tuned.error().message()});
    }

    auto strand = asio::make_strand(ioc);
    tcp::socket socket(strand);
    socket.assign(protocol, accepted.get(), ec);
    if (ec) {
      // Registration with the reactor failed (out of memory or epoll watches):
      // this connection cannot be served; the listener is fine.
      KLOG_WARN_IN(span, kTarget, "failed to register inbound connection", {"error", ec.message()});
      continue;
    }
    (void)std::move(accepted).release();  // the socket owns it now

    AcceptedConnection conn{std::move(socket), peer, std::move(span), std::move(snapshot), total_accepted,
                            std::move(ticket), trusted, tuned.ok()};
    asio::co_spawn(strand, run_connection(shared_task, std::move(conn)), runtime::log_task_exit("connection"));
  }
}

asio::awaitable<Error> serve_inbound(asio::io_context& ioc, const LiveConfig& live, InboundGuards& guards,
                                     ConnectionTask task) {
  const ConfigSnapshot startup = live.load();
  auto listener = co_await bind_listener(startup->network.socket);
  if (!listener) co_return std::move(listener).error();
  // Ready (the health check answers 200) from the bound listener on; the caller
  // clears it when the loop ends or is dropped.
  metrics::set_ready(true);
  co_return co_await accept_loop(std::move(listener).value(), ioc, live, guards, std::move(task));
}

}  // namespace korvu::inbound
