/*
 * Renders metrics in the Prometheus text exposition format. TextWriter appends HELP and TYPE
 * lines, label sets and samples to a string the caller owns. render walks Metrics, where
 * one_label, two_labels and plain turn enum-indexed cells into one sample per label value.
 * read_process_stats fills process figures from /proc/self/stat, /proc/stat, /proc/self/fd and
 * getrlimit, leaving any figure unset when its source can't be read. render writes a process_*
 * family only for the figures that are set.
 */
#include "korvu/metrics/exposition.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace korvu::metrics {
namespace {

// Backslash and newline are always escaped; a double quote is escaped only inside label values
// (quote true), because HELP text keeps quotes as they are.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

template <class T>
void append_number(std::string& out, T value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(std::begin(buffer), std::end(buffer), value);
  // If to_chars fails, end is taken as buffer, so nothing is appended. Thirty-two chars hold any
  // 64-bit integer and the shortest form of a double.
  out.append(buffer, ec == std::errc() ? end : buffer);
}

}  // namespace

// NaN and the infinities are spelled as the format requires. Finite values use the shortest
// round-trip form, so 0.005 is written as "0.005".
std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::string out;
  append_number(out, value);
  return out;
}

void TextWriter::family(std::string_view name, std::string_view type, std::string_view help) {
  *out_ += "# HELP ";
  *out_ += name;
  *out_ += ' ';
  append_escaped(*out_, help, false);
  *out_ += "\n# TYPE ";
  *out_ += name;
  *out_ += ' ';
  *out_ += type;
  *out_ += '\n';
}

void TextWriter::labels(std::initializer_list<Label> labels, std::optional<std::string_view> le) {
  // A sample with no labels and no `le` gets no braces at all.
  if (labels.size() == 0 && !le) return;
  *out_ += '{';
  bool first = true;
  auto one = [&](std::string_view name, std::string_view value) {
    // A comma goes before every label except the first.
    if (!first) *out_ += ',';
    first = false;
    *out_ += name;
    *out_ += "=\"";
    append_escaped(*out_, value, true);
    *out_ += '"';
  };
  for (const Label& l : labels) one(l.name, l.value);
  if (le) one("le", *le);
  *out_ += '}';
}

void TextWriter::sample(std::string_view name, std::initializer_list<Label> l, std::uint64_t value) {
  *out_ += name;
  labels(l, std::nullopt);
  *out_ += ' ';
  append_number(*out_, value);
  *out_ += '\n';
}

void TextWriter::sample(std::string_view name, std::initializer_list<Label> l, std::int64_t value) {
  *out_ += name;
  labels(l, std::nullopt);
  *out_ += ' ';
  append_number(*out_, value);
  *out_ += '\n';
}

void TextWriter::sample(std::string_view name, std::initializer_list<Label> l, double value) {
  *out_ += name;
  labels(l, std::nullopt);
  *out_ += ' ';
  *out_ += format_value(value);
  *out_ += '\n';
}

void TextWriter::histogram(std::string_view name, std::initializer_list<Label> l, const Histogram& h) {
  const std::string base(name);
  const std::string bucket = base + "_bucket";
  const auto bounds = h.bounds();
  // Read the buckets once, from the lowest: the counts written are then cumulative
  // and the +Inf bucket equals _count even while observations arrive.
  std::uint64_t total = 0;
  std::vector<std::uint64_t> cumulative(bounds.size() + 1);
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    // std::max keeps the cumulative counts from ever dropping if a later bucket is read before an
    // earlier one catches up: reads of 3, 5, 4 are written as 3, 5, 5.
    total = std::max(total, h.cumulative(i));
    cumulative[i] = total;
  }
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    // Finite buckets are labelled with their bound; the extra last bucket is labelled "+Inf".
    const std::string le = i < bounds.size() ? format_value(bounds[i]) : std::string("+Inf");
    *out_ += bucket;
    labels(l, le);
    *out_ += ' ';
    append_number(*out_, cumulative[i]);
    *out_ += '\n';
  }
  sample(base + "_sum", l, h.sum());
  // _count comes from the last cumulative count rather than a separate read, so it always equals
  // the +Inf bucket.
  sample(base + "_count", l, cumulative.back());
}

namespace {

// The fields of /proc/self/stat after the command name, which is in parentheses and
// may itself hold spaces and parentheses: the last ")" ends it.
std::vector<std::string> stat_fields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  // The rfind finds the last ')', so a command name such as "(a) b)" is skipped whole.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;  // fields[0] is field 3 (state)
}

std::optional<double> boot_time_seconds() {
  std::ifstream in("/proc/stat");
  // Each line's first word is read as a key; lines whose key is not "btime" are skipped to their
  // end.
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double value = 0;
      if (in >> value) return value;
      return std::nullopt;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

std::optional<std::uint64_t> count_open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Names starting with '.' are "." and ".."; descriptor entries are plain numbers.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // the directory stream's own descriptor
}

}  // namespace

ProcessStats read_process_stats() {
  ProcessStats s;
  const std::vector<std::string> f = stat_fields();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  // Field n of proc(5) is f[n - 3].
  if (f.size() >= 22 && ticks > 0) {
    // utime and stime are in clock ticks: 250 + 50 ticks at 100 per second gives 3.0 seconds.
    // starttime is in ticks since boot, so it is added to btime to give seconds since the epoch.
    const double utime = std::strtod(f[14 - 3].c_str(), nullptr);
    const double stime = std::strtod(f[15 - 3].c_str(), nullptr);
    s.cpu_seconds = (utime + stime) / static_cast<double>(ticks);
    if (auto boot = boot_time_seconds()) {
      s.start_time_seconds = *boot + std::strtod(f[22 - 3].c_str(), nullptr) / static_cast<double>(ticks);
    }
  }
  if (f.size() >= 24) {
    s.virtual_memory_bytes = std::strtoull(f[23 - 3].c_str(), nullptr, 10);
    // vsize is already in bytes, while rss counts pages: 2000 pages of 4096 bytes gives 8192000.
    if (page > 0) s.resident_memory_bytes = std::strtoull(f[24 - 3].c_str(), nullptr, 10) * static_cast<std::uint64_t>(page);
  }
  s.open_fds = count_open_fds();
  rlimit limit{};
  // An unlimited descriptor limit leaves max_fds unset, and process_max_fds is then omitted.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    s.max_fds = static_cast<std::uint64_t>(limit.rlim_cur);
  }
  return s;
}

namespace {

// Every relay family name gets this prefix through named(); the process_* families are written
// without it.
constexpr std::string_view kPrefix = "vardel_korvu_";

std::string named(std::string_view suffix) {
  std::string name(kPrefix);
  name += suffix;
  return name;
}

template <class E, class Cells>
void one_label(TextWriter& w, std::string_view suffix, std::string_view type, std::string_view help,
               std::string_view label, const Cells& cells) {
  const std::string name = named(suffix);
  w.family(name, type, help);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // The cell index is the enum value: cell i is labelled label_text(E(i)), and the number of
    // cells sets the number of samples.
    w.sample(name, {{label, label_text(static_cast<E>(i))}}, cells[i].value());
  }
}

template <class E1, std::size_t N1, class E2, std::size_t N2, class Cells>
void two_labels(TextWriter& w, std::string_view suffix, std::string_view help, std::string_view label1,
                std::string_view label2, const Cells& cells) {
  const std::string name = named(suffix);
  w.family(name, "counter", help);
  for (std::size_t a = 0; a < N1; ++a) {
    for (std::size_t b = 0; b < N2; ++b) {
      // Cells are row-major: with N2 = 3, a = 1 and b = 2 read cell 5. Families built this way are
      // always written as counters.
      w.sample(name, {{label1, label_text(static_cast<E1>(a))}, {label2, label_text(static_cast<E2>(b))}},
               cells[a * N2 + b].value());
    }
  }
}

template <class Cell>
void plain(TextWriter& w, std::string_view suffix, std::string_view help, const Cell& c) {
  const std::string name = named(suffix);
  w.family(name, "counter", help);
  w.sample(name, {}, c.value());
}

}  // namespace

std::string render(const Metrics& m, std::string_view version, const ProcessStats& p) {
  std::string out;
  // The buffer is reserved up front to cut down on reallocation while the families are appended.
  out.reserve(16384);
  TextWriter w(out);

  {
    const std::string name = named("build_info");
    w.family(name, "gauge", "Build information of the running relay; the value is always 1.");
    // The value is fixed at 1; the information lives in the version label.
    w.sample(name, {{"version", version}}, std::uint64_t{1});
  }

  plain(w, "connections_accepted_total", "Player connections accepted by the listener.", m.connections_accepted);
  one_label<Phase>(w, "connections_open", "gauge", "Player connections open now, by the phase they are in.",
                   "phase", m.connections_open.cells());
  two_labels<CloseOutcome, kCloseOutcomes, Phase, kPhases>(
      w, "connections_ended_total", "Player connections ended, by close outcome and the phase they ended in.",
      "outcome", "phase", m.connections_ended.cells());
  two_labels<StatusMode, kStatusModes, StatusResult, kStatusResults>(
      w, "status_requests_total", "Server-list status requests, by status mode and result.", "mode", "result",
      m.status_requests.cells());
  plain(w, "legacy_pings_total", "Legacy (0xFE) server-list pings answered.", m.legacy_pings);
  one_label<PingMode>(w, "pings_total", "counter", "Server-list pings, by ping mode.", "mode", m.pings.cells());
  one_label<LoginResult>(w, "logins_total", "counter", "Logins, by the join decision's result.", "result",
                         m.logins.cells());
  plain(w, "accept_backoffs_total", "Pauses of the accept loop for lack of descriptors or memory.",
        m.accept_backoffs);
  one_label<LimitReason>(w, "limit_rejections_total", "counter", "Connections refused by a limit, by reason.",
                         "reason", m.limit_rejections.cells());
  one_label<ProxyHeaderOutcome>(w, "proxy_protocol_headers_total", "counter",
                                "PROXY protocol headers read, by outcome.", "outcome", m.proxy_headers.cells());

  two_labels<ApiEndpoint, kApiEndpoints, StatusClass, kStatusClasses>(
      w, "control_api_requests_total",
      "Control API requests, by endpoint and HTTP status class (error: no response).", "endpoint", "status_class",
      m.api_requests.cells());
  {
    const std::string name = named("control_api_request_duration_seconds");
    // A single HELP/TYPE header is written for the family, followed by one full histogram per
    // endpoint.
    w.family(name, "histogram", "Control API request latency, by endpoint.");
    for (std::size_t e = 0; e < kApiEndpoints; ++e) {
      w.histogram(name, {{"endpoint", label_text(static_cast<ApiEndpoint>(e))}}, m.api_latency[e]);
    }
  }

  one_label<Direction>(w, "relayed_bytes_total", "counter",
                       "Bytes relayed, by direction (upload: player to upstream), live relays included.",
                       "direction", m.relayed_bytes.cells());
  one_label<Engine>(w, "relays_started_total", "counter", "Relays started, by engine.", "engine",
                    m.relays_started.cells());
  one_label<FallbackKind>(w, "relay_engine_fallbacks_total", "counter", "Relay engine fallbacks, by kind.", "kind",
                          m.engine_fallbacks.cells());

  one_label<ReportResult>(w, "traffic_reports_total", "counter", "Traffic reports to the control API, by result.",
                          "result", m.traffic_reports.cells());
  one_label<ReportResult>(w, "closed_reports_total", "counter", "Closed reports to the control API, by result.",
                          "result", m.closed_reports.cells());
  plain(w, "close_orders_received_total", "Connection close orders received from the control API.",
        m.close_orders_received);
  plain(w, "close_orders_applied_total", "Close orders that ended a connection of this relay.",
        m.close_orders_applied);

  one_label<ReloadResult>(w, "config_reloads_total", "counter", "Configuration reloads, by result.", "result",
                          m.config_reloads.cells());
  plain(w, "log_lines_dropped_total", "Log lines the file writer dropped because its queue was full.",
        m.log_lines_dropped);

  // Each process family, header included, is written only when its figure was read.
  if (p.cpu_seconds) {
    w.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    w.sample("process_cpu_seconds_total", {}, *p.cpu_seconds);
  }
  if (p.open_fds) {
    w.family("process_open_fds", "gauge", "Number of open file descriptors.");
    w.sample("process_open_fds", {}, *p.open_fds);
  }
  if (p.max_fds) {
    w.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    w.sample("process_max_fds", {}, *p.max_fds);
  }
  if (p.virtual_memory_bytes) {
    w.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    w.sample("process_virtual_memory_bytes", {}, *p.virtual_memory_bytes);
  }
  if (p.resident_memory_bytes) {
    w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.sample("process_resident_memory_bytes", {}, *p.resident_memory_bytes);
  }
  if (p.start_time_seconds) {
    w.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    w.sample("process_start_time_seconds", {}, *p.start_time_seconds);
  }
  return out;
}

}  // namespace korvu::metrics
