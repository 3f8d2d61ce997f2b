/*
 * Writes the one close record of a connection once its handler has returned. The outcome is
 * reduced to bytes, target, relay mode and error; the bytes go to the traffic sink and the
 * registry totals; then the registry entry is removed, the end is counted in connections_ended and
 * one close line is logged. The sink and the totals receive the bytes before removal, and
 * active_remaining is read after it, so the close line leaves this connection out. The session
 * phase chooses the line's label and, together with the relay mode, the metric phase.
 */
#include "korvu/connection/finalize.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "korvu/elapsed.hpp"
#include "korvu/log.hpp"
#include "korvu/metrics/metrics.hpp"

// Each close line's message carries its label ("[CONNECT/MOTD] connection closed"),
// and log messages are fixed per call site, so every line is written through one
// call site per label. KORVU_FINALIZE_LOG picks the call site for the label.
#define KORVU_FINALIZE_LOG(LOG_MACRO, label, suffix, ...)                                       \
  do {                                                                                           \
    switch (label) {                                                                             \
      case CloseLabel::Motd:                                                                     \
        LOG_MACRO(span, "korvu::transport::finalize", "[CONNECT/MOTD] " suffix, __VA_ARGS__);    \
        break;                                                                                   \
      case CloseLabel::Lifecycle:                                                                \
        LOG_MACRO(span, "korvu::transport::finalize", "[CONNECT/LIFECYCLE] " suffix, __VA_ARGS__); \
        break;                                                                                   \
      case CloseLabel::Connect:                                                                  \
        LOG_MACRO(span, "korvu::transport::finalize", "[CONNECT] " suffix, __VA_ARGS__);         \
        break;                                                                                   \
    }                                                                                            \
  } while (0)

namespace korvu::connection {
namespace {

// One value per label prefix that KORVU_FINALIZE_LOG can write.
enum class CloseLabel { Connect, Motd, Lifecycle };

// Phase 1 (status or legacy ping) gives MOTD and phase 2 (login) gives LIFECYCLE; phase 0 and any
// unknown value fall back to the plain CONNECT label.
CloseLabel label_for_phase(std::uint8_t phase) noexcept {
  switch (phase) {
    case session::kPhaseLocal: return CloseLabel::Motd;
    case session::kPhaseLogin: return CloseLabel::Lifecycle;
    default: return CloseLabel::Connect;
  }
}

// The outcome reduced to what the close line needs.
struct Settled {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::optional<std::string> target_addr;
  std::optional<session::RelayMode> relay_mode;
  std::optional<Error> error;
};

// A report, or the report a HandledConnection carries, supplies its own traffic, target and mode.
// Any other error takes the bytes from the shared relay counters and leaves target and mode empty,
// so a failed connection never reaches the close line that has a target address.
Settled settle(session::ConnectionOutcome&& outcome, const session::SessionRecord& record) {
  Settled out;
  const auto from_report = [&out](session::ConnectionReport&& report) {
    out.upload = report.connection_traffic.upload_bytes;
    out.download = report.connection_traffic.download_bytes;
    out.target_addr = std::move(report.target_addr);
    out.relay_mode = report.relay_mode;
  };
  if (auto* report = std::get_if<session::ConnectionReport>(&outcome)) {
    from_report(std::move(*report));
  } else if (auto* handled = std::get_if<session::HandledConnection>(&outcome)) {
    // A connection the handler answered itself still reports through the carried report; a default
    // one carries zero bytes and no target.
    from_report(std::move(handled->report));
  } else {
    // The relay may have moved bytes before the failure; its counters hold them.
    out.upload = record.cells().upload.load(std::memory_order_acquire);
    out.download = record.cells().download.load(std::memory_order_acquire);
    out.error = std::move(std::get<Error>(outcome));
  }
  return out;
}

}  // namespace

void finalize_connection(session::ConnectionOutcome outcome, std::chrono::steady_clock::time_point task_start,
                         const session::SessionRecord& record, session::SessionRegistry& registry,
                         session::TrafficSink* traffic) {
  const log::Span& span = record.span();
  Settled settled = settle(std::move(outcome), record);
  // Null when no id was ever set. Such a connection has no registry entry and no sink entry, so
  // both steps below are skipped.
  const std::string* connection_id = record.connection_id();

  if (connection_id != nullptr && traffic != nullptr) {
    // These are the settled bytes, so on the error path they are the relay counters that settle
    // read.
    traffic->finish(*connection_id, settled.upload, settled.download);
  }

  // Every finalized connection adds to the totals, local ones with their zero bytes included.
  registry.add_totals(settled.upload, settled.download);

  if (connection_id != nullptr) {
    // The entry is erased only when it shares this record's cells, so a later connection that
    // reused the id keeps its entry; the returned record is discarded.
    registry.remove_session(*connection_id, record);
    KLOG_TRACE_IN(span, "korvu::transport::finalize", "[FINISH] removed connection from registry",
                  {"connection_id", *connection_id}, {"active_remaining", registry.active_count()});
  }

  const std::uint8_t phase = record.phase();
  const CloseLabel label = label_for_phase(phase);
  const std::uint64_t elapsed = elapsed_ms(task_start, std::chrono::steady_clock::now());
  // Read after removal, so this connection is no longer counted.
  const std::uint64_t active_remaining = registry.active_count();

  // The session knows three phases; a login that reached its relay ended relaying.
  const metrics::Phase ended_in = phase == session::kPhaseLocal   ? metrics::Phase::Status
                                  : phase == session::kPhaseLogin ? (settled.relay_mode ? metrics::Phase::Relaying
                                                                                        : metrics::Phase::Login)
                                                                  : metrics::Phase::Handshake;
  // ended_in above relies on relay_mode, which settle leaves empty on the error path, so a login
  // that failed mid-relay counts as ended in Login. No error counts as Closed, a peer-gone I/O
  // error as Disconnect, and anything else as Failure.
  const metrics::CloseOutcome ended_as = !settled.error                           ? metrics::CloseOutcome::Closed
                                        : session::is_disconnect(*settled.error) ? metrics::CloseOutcome::Disconnect
                                                                                 : metrics::CloseOutcome::Failure;
  metrics::metrics().connections_ended.at(ended_as, ended_in).inc();

  // Present only when a report says bytes were relayed; this trace line comes before the close
  // line.
  if (settled.relay_mode) {
    KORVU_FINALIZE_LOG(KLOG_TRACE_IN, label, "relay completed",
                       {"relay_mode", session::relay_mode_debug_name(*settled.relay_mode)});
  }

  if (!settled.error) {
    // On success, a known target logs at info with its address. A local status or ping close
    // without a target drops to debug. Anything else, such as a probe or a refused login, logs at
    // info without a target.
    if (settled.target_addr) {
      KORVU_FINALIZE_LOG(KLOG_INFO_IN, label, "connection closed", {"elapsed_ms", elapsed},
                         {"upload_bytes", settled.upload}, {"download_bytes", settled.download},
                         {"active_remaining", active_remaining}, {"target_addr", *settled.target_addr});
    } else if (phase == session::kPhaseLocal) {
      KORVU_FINALIZE_LOG(KLOG_DEBUG_IN, label, "connection closed", {"elapsed_ms", elapsed},
                         {"upload_bytes", settled.upload}, {"download_bytes", settled.download},
                         {"active_remaining", active_remaining});
    } else {
      KORVU_FINALIZE_LOG(KLOG_INFO_IN, label, "connection closed", {"elapsed_ms", elapsed},
                         {"upload_bytes", settled.upload}, {"download_bytes", settled.download},
                         {"active_remaining", active_remaining});
    }
    return;
  }

  const std::string& error = settled.error->message();
  // A non-disconnect error warns as "connection failed". A disconnect is an ordinary "connection
  // closed" with the error attached, logged at debug in the local phase and at info otherwise.
  if (!session::is_disconnect(*settled.error)) {
    KORVU_FINALIZE_LOG(KLOG_WARN_IN, label, "connection failed", {"error", error}, {"elapsed_ms", elapsed},
                       {"upload_bytes", settled.upload}, {"download_bytes", settled.download},
                       {"active_remaining", active_remaining});
  } else if (phase == session::kPhaseLocal) {
    KORVU_FINALIZE_LOG(KLOG_DEBUG_IN, label, "connection closed", {"error", error}, {"elapsed_ms", elapsed},
                       {"upload_bytes", settled.upload}, {"download_bytes", settled.download},
                       {"active_remaining", active_remaining});
  } else {
    KORVU_FINALIZE_LOG(KLOG_INFO_IN, label, "connection closed", {"error", error}, {"elapsed_ms", elapsed},
                       {"upload_bytes", settled.upload}, {"download_bytes", settled.download},
                       {"active_remaining", active_remaining});
  }
}

}  // namespace korvu::connection
