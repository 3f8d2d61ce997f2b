#pragma once
// Finalization: the bookkeeping after a connection's handler has returned. It runs in
// the connection's task, once per connection, after the handler's sockets are closed.

#include <chrono>

#include "korvu/session/registry.hpp"
#include "korvu/session/report.hpp"
#include "korvu/session/session.hpp"
#include "korvu/session/traffic_sink.hpp"

namespace korvu::connection {

// Settles a connection that has ended:
//  1. reports the end to `traffic` (when the session has a connection id);
//  2. adds the byte counts to the registry's totals;
//  3. removes the session from the registry and updates the online counter;
//  4. writes the connection's one close line (INFO/DEBUG "connection closed" or WARN
//     "connection failed", labelled by the phase).
// The counts come from the report; for an error they are the session's live counters
// (the relay may have moved bytes before it failed). `task_start` is the instant the
// task took just before it started the handler. `traffic` may be null (no traffic
// accounting). Never fails; sends nothing to the client.
void finalize_connection(session::ConnectionOutcome outcome, std::chrono::steady_clock::time_point task_start,
                         const session::SessionRecord& session, session::SessionRegistry& registry,
                         session::TrafficSink* traffic);

}  // namespace korvu::connection
