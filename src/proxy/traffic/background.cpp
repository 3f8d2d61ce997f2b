#include "proxy/traffic/background.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "korvu/metrics/metrics.hpp"
#include "korvu/runtime/task.hpp"

namespace vardel_korvu::traffic {
namespace {

constexpr const char* kTarget = "vardel_korvu::proxy::traffic::background";

// The steady clock counts nanoseconds in 64 bits: a longer wait would overflow the
// timer's expiry. A century is "never" for a report interval.
constexpr std::uint64_t kMaxIntervalMs = 100ull * 365 * 24 * 3600 * 1000;

// The arena the sampling runs in: small, so that a report cycle never takes over the
// machine, and used by the one traffic job only (parallel_for blocks its caller).
tbb::task_arena& sampling_arena() {
  static tbb::task_arena arena(std::clamp(tbb::info::default_concurrency(), 1, 4));
  return arena;
}

// What the debug form escapes besides the quote and the backslash: every character
// that is not printable (controls, format characters such as U+00AD, U+200B and
// U+FEFF, private-use and unassigned code points, and the separators other than the
// ASCII space) and every grapheme extender (combining marks, which would otherwise
// attach to the quote or pile onto a name). The character classes are PCRE2's
// Unicode tables.
constexpr char kDebugEscapePattern[] = R"((?! )["\\\p{C}\p{Zl}\p{Zp}\p{Zs}\p{Gr_Ext}])";

const pcre2_code* debug_escape_regex() {
  static const pcre2_code* const code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kDebugEscapePattern), PCRE2_ZERO_TERMINATED,
                                         PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (compiled == nullptr) {
      // A constant expression: this only fails with a broken PCRE2 installation.
      std::fputs("debug escape regex does not compile\n", stderr);
      std::abort();
    }
    return compiled;
  }();
  return code;
}

// The code point of the valid UTF-8 sequence `bytes`.
char32_t decode_code_point(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (bytes.size() == 1) return lead;
  char32_t cp = lead & (0x3Fu >> (bytes.size() - 1));
  for (std::size_t i = 1; i < bytes.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3Fu);
  return cp;
}

void append_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp)); break;
  }
}

// `text` with the debug form's escapes. Text that is not valid UTF-8 (never a name
// decoded from the wire) keeps its bytes, with ASCII controls escaped.
void append_debug_escaped(std::string& out, std::string_view text) {
  struct MatchData {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~MatchData() { pcre2_match_data_free(data); }
  };
  thread_local MatchData match;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    const int rc = pcre2_match(debug_escape_regex(), subject, text.size(), at, 0, match.data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      for (const char c : text.substr(at)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') {
          append_escape(out, byte);
        } else {
          out += c;
        }
      }
      return;
    }
    const PCRE2_SIZE* range = pcre2_get_ovector_pointer(match.data);
    out.append(text.substr(at, range[0] - at));
    append_escape(out, decode_code_point(text.substr(range[0], range[1] - range[0])));
    at = range[1];
  }
  out.append(text.substr(at));
}

std::uint64_t saturating_delta(std::uint64_t total, std::uint64_t reported) noexcept {
  return total >= reported ? total - reported : 0;
}

// Reads one entry: pure, so that the whole sampling can be redone if the pool fails.
void sample_one(const ActiveConnection& entry, TrafficSample& sample, std::string& player) {
  sample.cid = entry.cid;
  sample.player_name = entry.player_name;
  sample.player_uuid = entry.player_uuid;
  sample.upload_total = entry.upload_total();
  sample.download_total = entry.download_total();
  sample.upload_delta = saturating_delta(sample.upload_total, entry.reported_upload.load(std::memory_order_relaxed));
  sample.download_delta =
      saturating_delta(sample.download_total, entry.reported_download.load(std::memory_order_relaxed));
  player = fmt::format("{}(uuid={},up={}B,down={}B)", or_dash(entry.player_name), or_dash(entry.player_uuid),
                       sample.upload_total, sample.download_total);
}

double megabits_per_second(std::uint64_t bytes, double interval_secs) noexcept {
  if (!(interval_secs > 0)) return 0;
  return static_cast<double>(bytes) * 8.0 / (1'000'000.0 * interval_secs);
}

}  // namespace

namespace detail {

// The job's stop switch. `stopped` and `timer` are touched on `strand` only.
struct JobControl {
  explicit JobControl(boost::asio::strand<boost::asio::any_io_executor> s) : strand(s), timer(s) {}

  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;
  bool stopped = false;
};

}  // namespace detail

double interval_seconds(std::uint64_t interval_ms) noexcept {
  const std::uint64_t secs = interval_ms / 1000;
  const std::uint64_t nanos = (interval_ms % 1000) * 1'000'000;
  return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    append_debug_escaped(out, items[i]);
    out += '"';
  }
  out += ']';
  return out;
}

TrafficReport sample_connections(const std::vector<std::shared_ptr<ActiveConnection>>& snapshot,
                                 double interval_secs) {
  TrafficReport report;
  const std::size_t n = snapshot.size();
  report.samples.resize(n);
  report.players.resize(n);
  auto body = [&](std::size_t i) { sample_one(*snapshot[i], report.samples[i], report.players[i]); };
  try {
    sampling_arena().execute([&] {
      tbb::this_task_arena::isolate([&] { tbb::parallel_for(std::size_t{0}, n, body); });
    });
  } catch (const std::exception&) {
    // The pool could not take the work (out of memory): sample on this thread.
    for (std::size_t i = 0; i < n; ++i) body(i);
  }

  std::uint64_t upload_deltas = 0;
  std::uint64_t download_deltas = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const TrafficSample& s = report.samples[i];
    // The job is the only writer of the reported values.
    snapshot[i]->reported_upload.store(s.upload_total, std::memory_order_relaxed);
    snapshot[i]->reported_download.store(s.download_total, std::memory_order_relaxed);
    report.total_upload_bytes += s.upload_total;
    report.total_download_bytes += s.download_total;
    upload_deltas += s.upload_delta;
    download_deltas += s.download_delta;
  }
  report.upload_mbps = megabits_per_second(upload_deltas, interval_secs);
  report.download_mbps = megabits_per_second(download_deltas, interval_secs);
  return report;
}

boost::asio::awaitable<void> run_report_cycle(TrafficReporter& reporter, api::ApiService& api,
                                              double interval_secs, const korvu::log::Span& span) {
  TrafficReport report;
  {
    auto snapshot = reporter.snapshot();
    if (snapshot.empty()) co_return;
    report = sample_connections(snapshot, interval_secs);
  }

  KLOG_INFO_IN(span, kTarget, "[TRAFFIC] report", {"upload_mbps", report.upload_mbps},
               {"download_mbps", report.download_mbps}, {"total_upload_bytes", report.total_upload_bytes},
               {"total_download_bytes", report.total_download_bytes}, {"active", report.samples.size()},
               {"players", debug_list(report.players)});

  for (const TrafficSample& sample : report.samples) {
    if (sample.upload_total == 0 && sample.download_total == 0) continue;  // nothing relayed yet
    if (api.is_mock()) continue;

    auto answer = co_await api.traffic(sample.cid, sample.upload_total, sample.download_total);
    auto& m = korvu::metrics::metrics();
    m.traffic_reports[answer ? korvu::metrics::ReportResult::Sent : korvu::metrics::ReportResult::Failed].inc();
    if (!answer) {
      KLOG_WARN_IN(span, kTarget, "failed to report traffic api event", {"error", answer.error().message()},
                   {"cid", sample.cid});
      continue;
    }
    const std::vector<std::string>& to_end = *answer;
    m.close_orders_received.inc(to_end.size());
    for (const std::string& cid : to_end) {
      if (reporter.close_connection(cid)) {
        m.close_orders_applied.inc();
        KLOG_WARN_IN(span, kTarget, "closed connection requested by traffic api", {"cid", cid});
      }
    }
    if (!to_end.empty()) {
      KLOG_WARN_IN(span, kTarget, "traffic api requested connection close list", {"cid", sample.cid},
                   {"close_count", to_end.size()});
    }
  }
}

namespace {

// `control` is shared with the job's handle: whichever lets go last frees it.
boost::asio::awaitable<void> traffic_job(std::shared_ptr<detail::JobControl> control, TrafficReporter& reporter,
                                         api::ApiService& api, std::uint64_t interval_ms) {
  const korvu::log::Span span = KLOG_SPAN(korvu::log::Level::Info, kTarget, "traffic");
  const auto wait = std::chrono::milliseconds(std::min(interval_ms, kMaxIntervalMs));
  const double secs = interval_seconds(interval_ms);
  for (;;) {
    if (!control->stopped) {
      control->timer.expires_after(wait);
      boost::system::error_code ec;
      co_await control->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    if (control->stopped) {
      KLOG_TRACE_IN(span, kTarget, "traffic reporter loop received shutdown signal, exiting");
      co_return;
    }
    co_await run_report_cycle(reporter, api, secs, span);
  }
}

}  // namespace

TrafficJobHandle::TrafficJobHandle() noexcept = default;
TrafficJobHandle::TrafficJobHandle(std::shared_ptr<detail::JobControl> control) noexcept
    : control_(std::move(control)) {}
TrafficJobHandle::~TrafficJobHandle() { stop(); }
TrafficJobHandle::TrafficJobHandle(TrafficJobHandle&&) noexcept = default;
TrafficJobHandle& TrafficJobHandle::operator=(TrafficJobHandle&& other) noexcept {
  if (this != &other) {
    stop();
    control_ = std::move(other.control_);
  }
  return *this;
}

void TrafficJobHandle::stop() noexcept {
  auto control = std::move(control_);
  if (!control) return;
  try {
    auto strand = control->strand;
    boost::asio::post(strand, [control = std::move(control)] {
      control->stopped = true;
      control->timer.cancel();
    });
  } catch (const std::exception&) {
    // Out of memory for the stop handler: the job then ends with the runtime.
  }
}

TrafficJobHandle start_traffic_job(boost::asio::any_io_executor executor, TrafficReporter& reporter,
                                   api::ApiService& api, std::uint64_t interval_ms) {
  auto control = std::make_shared<detail::JobControl>(boost::asio::make_strand(executor));
  boost::asio::co_spawn(control->strand, traffic_job(control, reporter, api, interval_ms),
                        korvu::runtime::log_task_exit("traffic job"));
  return TrafficJobHandle(std::move(control));
}

}  // namespace vardel_korvu::traffic
