#pragma once
// The thread-based standard copy: the fallback of the kernel engines (io_uring,
// splice) when they cannot run. It runs on the calling thread (the engine's own
// "relay-download" thread) for the download direction and adds one thread,
// "relay-upload", for the upload direction.
//
// Ownership: the copy owns the two descriptors it is given and the duplicates it
// makes; all of them are closed by the time it returns. The descriptors come from
// the asynchronous runtime in non-blocking mode; the copy switches them to blocking
// mode (the runtime no longer uses them) so that its loops wait for data and for
// send space instead of failing with EAGAIN.

#include <cstddef>

#include "korvu/log.hpp"
#include "korvu/unique_fd.hpp"
#include "korvu/relay/relay.hpp"
#include "korvu/result.hpp"

namespace korvu::relay {

// Bytes per receive in the thread-based copy (a stack buffer on each thread).
inline constexpr std::size_t kStandardCopyChunk = 8192;

// Copies client -> upstream on "relay-upload" and upstream -> client on the calling
// thread until both directions have ended. Each direction adds its total to its
// counter once, when it ends (successfully or not), then half-closes its
// destination. Returns both totals; or the upload error, else the download error;
// "relay upload thread panicked" when the upload thread ended by an exception;
// "spawn relay-upload thread: <reason>" when it could not start; a failed
// duplication's error ("fcntl F_DUPFD_CLOEXEC: ...").
//
// A direction that fails does not stop the other: the call returns only when both
// have ended.
Result<RelayTraffic> standard_copy_relay(UniqueFd client, UniqueFd upstream,
                                         RelayCounters counters, const log::Span& span = {});

}  // namespace korvu::relay
