#pragma once
// Structured logging core: events with a level, a fixed target and message, typed
// fields, the call site, and optional enclosing spans whose fields can be recorded
// after creation. Output (layouts, console and file writers) lives in the service's
// logging module, which installs a Subscriber; this header is all other code needs.
//
// Cost of a disabled event: one relaxed atomic load and a compare at the call site
// (the per-call-site interest is cached and recomputed only after a filter change).
// Field values are views built only when the event is enabled: nothing is formatted
// or allocated for an event that the filter rejects.
//
// Usage:
//   KLOG_INFO("korvu::inbound", "[CONNECT] accepted", {"peer_addr", peer}, {"count", n});
//   KLOG_WARN_IN(span, "korvu::network::linux", "failed to set ...", {"error", e.message()});

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvu/result.hpp"

namespace korvu::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level) noexcept;

// A field value as passed at the call site: a view, valid for the duration of the
// emit call. Strings are not copied; numbers and booleans keep their type.
class FieldValue {
 public:
  enum class Kind : std::uint8_t { Empty, Str, I64, U64, F64, Bool };

  constexpr FieldValue() noexcept : kind_(Kind::Empty) {}
  constexpr FieldValue(std::string_view s) noexcept : kind_(Kind::Str), s_(s) {}
  constexpr FieldValue(const char* s) noexcept : kind_(Kind::Str), s_(s) {}
  FieldValue(const std::string& s) noexcept : kind_(Kind::Str), s_(s) {}
  constexpr FieldValue(bool b) noexcept : kind_(Kind::Bool), b_(b) {}
  constexpr FieldValue(double d) noexcept : kind_(Kind::F64), d_(d) {}
  constexpr FieldValue(float d) noexcept : kind_(Kind::F64), d_(d) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          std::is_signed_v<I>, int> = 0>
  constexpr FieldValue(I i) noexcept : kind_(Kind::I64), i_(static_cast<std::int64_t>(i)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          std::is_unsigned_v<I>, int> = 0>
  constexpr FieldValue(I u) noexcept : kind_(Kind::U64), u_(static_cast<std::uint64_t>(u)) {}

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr std::string_view str() const noexcept { return s_; }
  constexpr std::int64_t i64() const noexcept { return i_; }
  constexpr std::uint64_t u64() const noexcept { return u_; }
  constexpr double f64() const noexcept { return d_; }
  constexpr bool boolean() const noexcept { return b_; }

 private:
  Kind kind_;
  union {
    std::string_view s_;
    std::int64_t i_;
    std::uint64_t u_;
    double d_;
    bool b_;
  };
};

struct Field {
  std::string_view name;
  FieldValue value;
};

// A field value owned by a span (spans outlive the call that records them).
struct OwnedField {
  std::string name;
  FieldValue::Kind kind = FieldValue::Kind::Empty;
  std::string s;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  bool b = false;

  void assign(FieldValue v);
  FieldValue view() const noexcept;
};

// A named span, shared by reference counting (a connection's span lives as long as
// any holder). Code that logs creates spans with KLOG_SPAN, which gives them a level;
// `create` makes one unconditionally. Fields may be declared empty at creation and recorded later; they keep
// the order of first declaration. Recording and reading take a short internal lock.
class Span {
 public:
  Span() = default;  // the "no span" value
  static Span create(std::string_view name, std::initializer_list<Field> fields = {},
                     const Span* parent = nullptr);

  explicit operator bool() const noexcept { return data_ != nullptr; }
  void record(std::string_view name, FieldValue value) const;

  std::string_view name() const noexcept;
  const Span* parent() const noexcept;
  // Calls fn(const OwnedField&) for every recorded (non-empty) field, in order.
  template <class Fn>
  void for_each_field(Fn&& fn) const;

 private:
  struct Data {
    std::string name;
    std::shared_ptr<const Span> parent;
    mutable std::mutex mutex;
    std::vector<OwnedField> fields;
  };
  std::shared_ptr<Data> data_;
};

template <class Fn>
void Span::for_each_field(Fn&& fn) const {
  if (!data_) return;
  std::lock_guard lock(data_->mutex);
  for (const auto& f : data_->fields) {
    if (f.kind != FieldValue::Kind::Empty) fn(f);
  }
}

namespace detail {
// The most verbose level the filter in force can enable (0: nothing), and the filter
// generation (1, 2, ...; never 0), bumped by every set_filter.
extern constinit std::atomic<int> g_max_level;
extern constinit std::atomic<std::uint32_t> g_generation;
}  // namespace detail

// Static description of one log statement. Constant-initialised at its call site.
class Callsite {
 public:
  constexpr Callsite(Level level, std::string_view target, std::string_view message,
                     std::string_view file, std::uint32_t line) noexcept
      : level_(level), target_(target), message_(message), file_(file), line_(line) {}

  // One relaxed load and a compare when the level is above the filter's maximum;
  // otherwise the cached interest of this call site, recomputed after a filter change.
  bool enabled() const noexcept {
    if (static_cast<int>(level_) > detail::g_max_level.load(std::memory_order_relaxed)) {
      return false;
    }
    const std::uint32_t state = state_.load(std::memory_order_acquire);
    if ((state >> 1) == detail::g_generation.load(std::memory_order_acquire)) {
      return (state & 1u) != 0;
    }
    return recompute_interest();
  }

  Level level() const noexcept { return level_; }
  std::string_view target() const noexcept { return target_; }
  std::string_view message() const noexcept { return message_; }
  std::string_view file() const noexcept { return file_; }
  std::uint32_t line() const noexcept { return line_; }

 private:
  bool recompute_interest() const noexcept;

  Level level_;
  std::string_view target_;
  std::string_view message_;
  std::string_view file_;
  std::uint32_t line_;
  // The cached interest and the filter generation it was computed for, packed into
  // one word (generation << 1 | interest) so that a reader never pairs an answer with
  // the wrong generation. Generation 0 means "never computed".
  mutable std::atomic<std::uint32_t> state_{0};
};

struct Event {
  const Callsite& callsite;
  std::span<const Field> fields;  // follow the message
  const Span* span;               // innermost enclosing span, or nullptr
  // The message of a KLOG_*_DYN statement, built at run time; otherwise the
  // callsite's fixed message.
  std::optional<std::string_view> dynamic_message = std::nullopt;

  std::string_view message() const noexcept {
    return dynamic_message ? *dynamic_message : callsite.message();
  }
};

// Receives every enabled event. Called concurrently from any thread.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void on_event(const Event& event) = 0;
};

// One filter directive: a bare level (target empty) or target=level.
// Level nullopt stands for "off".
struct Directive {
  std::string target;
  std::optional<Level> level;

  bool operator==(const Directive&) const = default;
};

// "off", "error", "warn", "info", "debug", "trace".
std::string_view level_filter_word(std::optional<Level> level) noexcept;
// The directive in the syntax Filter::parse reads back: "info" or "korvu::relay=trace".
std::string to_string(const Directive& directive);

// A level filter made of directives: the most specific matching target wins (a
// directive matches its target and the target's children on "::" boundaries, so
// "a::b" matches "a::b::c" but not "a::bc"), then a bare level; with none, nothing is
// enabled. Of two directives for the same target (or two bare levels) the later wins.
//
// Directive syntax: a level word ("off", "error", "warn", "info", "debug", "trace",
// any case, or 0-5), "target=level", or a bare target, which enables every level for
// it. Blanks around a directive are ignored; empty directives are skipped.
class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  // Strict parse of a comma-separated directive list; the error text is the parser's
  // message for the first bad directive.
  static Result<Filter> parse(std::string_view text);
  // Lenient parse: a bad directive is skipped and reported through on_bad(directive,
  // message).
  template <class OnBad>
  static Filter parse_lenient(std::string_view text, OnBad&& on_bad);
  // Parses one directive.
  static Result<Directive> parse_directive(std::string_view text);

  bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any directive enables (0 when everything is off).
  int max_level() const noexcept;
  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  std::vector<Directive> directives_;
};

namespace detail {
// The directives of a comma-separated list, blanks around each trimmed, empty ones
// dropped.
std::vector<std::string_view> split_directives(std::string_view text);
}  // namespace detail

template <class OnBad>
Filter Filter::parse_lenient(std::string_view text, OnBad&& on_bad) {
  std::vector<Directive> out;
  for (std::string_view piece : detail::split_directives(text)) {
    auto d = parse_directive(piece);
    if (d.ok()) {
      out.push_back(std::move(d).value());
    } else {
      on_bad(piece, d.error().message());
    }
  }
  return Filter(std::move(out));
}

// Installs the process-wide filter (and invalidates every call site's cached interest).
void set_filter(Filter filter);
// A copy of the filter in force.
Filter current_filter();

// Installs the process-wide subscriber; nullptr removes it. Events emitted while no
// subscriber is installed are dropped.
void set_subscriber(std::shared_ptr<Subscriber> subscriber);

// Delivers an enabled event to the subscriber.
void emit(const Callsite& callsite, const Span* span, std::initializer_list<Field> fields);
// The same with a message composed at run time (KLOG_*_DYN).
void emit_message(const Callsite& callsite, const Span* span, std::string_view message,
                  std::initializer_list<Field> fields);

}  // namespace korvu::log

#define KORVU_LOG_EVENT(lvl, span_ptr, target, msg, ...)                                     \
  do {                                                                                        \
    static constinit const ::korvu::log::Callsite korvu_log_callsite_{lvl, target, msg,      \
                                                                     __FILE__, __LINE__};    \
    if (korvu_log_callsite_.enabled())                                                        \
      ::korvu::log::emit(korvu_log_callsite_, span_ptr, {__VA_ARGS__});                      \
  } while (0)

// A message composed at run time (a std::string or string_view expression, evaluated
// only when the event is enabled), for the few texts that embed a value, such as
// "reload failed: " + error. Prefer a fixed message with fields.
#define KORVU_LOG_EVENT_DYN(lvl, span_ptr, target, msg, ...)                                 \
  do {                                                                                        \
    static constinit const ::korvu::log::Callsite korvu_log_callsite_{lvl, target, "",       \
                                                                     __FILE__, __LINE__};    \
    if (korvu_log_callsite_.enabled())                                                        \
      ::korvu::log::emit_message(korvu_log_callsite_, span_ptr, msg, {__VA_ARGS__});         \
  } while (0)

#define KLOG_ERROR(target, msg, ...) KORVU_LOG_EVENT(::korvu::log::Level::Error, nullptr, target, msg __VA_OPT__(,) __VA_ARGS__)
#define KLOG_WARN(target, msg, ...) KORVU_LOG_EVENT(::korvu::log::Level::Warn, nullptr, target, msg __VA_OPT__(,) __VA_ARGS__)
#define KLOG_INFO(target, msg, ...) KORVU_LOG_EVENT(::korvu::log::Level::Info, nullptr, target, msg __VA_OPT__(,) __VA_ARGS__)
#define KLOG_DEBUG(target, msg, ...) KORVU_LOG_EVENT(::korvu::log::Level::Debug, nullptr, target, msg __VA_OPT__(,) __VA_ARGS__)
#define KLOG_TRACE(target, msg, ...) KORVU_LOG_EVENT(::korvu::log::Level::Trace, nullptr, target, msg __VA_OPT__(,) __VA_ARGS__)

// The same inside a span (a `const korvu::log::Span&`).
#define KLOG_ERROR_IN(span, target, msg, ...) KORVU_LOG_EVENT(::korvu::log::Level::Error, &(span), target, msg __VA_OPT__(,) __VA_ARGS__)
#define KLOG_WARN_IN(span, target, msg, ...) KORVU_LOG_EVENT(::korvu::log::Level::Warn, &(span), target, msg __VA_OPT__(,) __VA_ARGS__)
#define KLOG_INFO_IN(span, target, msg, ...) KORVU_LOG_EVENT(::korvu::log::Level::Info, &(span), target, msg __VA_OPT__(,) __VA_ARGS__)
#define KLOG_DEBUG_IN(span, target, msg, ...) KORVU_LOG_EVENT(::korvu::log::Level::Debug, &(span), target, msg __VA_OPT__(,) __VA_ARGS__)
#define KLOG_TRACE_IN(span, target, msg, ...) KORVU_LOG_EVENT(::korvu::log::Level::Trace, &(span), target, msg __VA_OPT__(,) __VA_ARGS__)

// A span at a level, for a target: it exists only when the filter in force at its
// creation enables that level for that target; otherwise the value is the "no span"
// value, so events inside it show no trace of it (and recording into it does nothing),
// even after the filter changes. A disabled span costs what a disabled event costs.
//   log::Span span = KLOG_SPAN(log::Level::Info, "korvu::session", "connection", {"connection_id", {}});
#define KLOG_SPAN(lvl, target, name, ...)                                                     \
  ([&]() -> ::korvu::log::Span {                                                              \
    static constinit const ::korvu::log::Callsite korvu_span_callsite_{lvl, target, name,     \
                                                                      __FILE__, __LINE__};    \
    if (!korvu_span_callsite_.enabled()) return ::korvu::log::Span();                         \
    return ::korvu::log::Span::create(name, {__VA_ARGS__});                                   \
  }())

// Run-time messages: KLOG_WARN_DYN(target, "reload failed: " + e.message()).
#define KLOG_ERROR_DYN(target, msg, ...) KORVU_LOG_EVENT_DYN(::korvu::log::Level::Error, nullptr, target, msg __VA_OPT__(,) __VA_ARGS__)
#define KLOG_WARN_DYN(target, msg, ...) KORVU_LOG_EVENT_DYN(::korvu::log::Level::Warn, nullptr, target, msg __VA_OPT__(,) __VA_ARGS__)
#define KLOG_INFO_DYN(target, msg, ...) KORVU_LOG_EVENT_DYN(::korvu::log::Level::Info, nullptr, target, msg __VA_OPT__(,) __VA_ARGS__)
#define KLOG_DEBUG_DYN(target, msg, ...) KORVU_LOG_EVENT_DYN(::korvu::log::Level::Debug, nullptr, target, msg __VA_OPT__(,) __VA_ARGS__)
#define KLOG_TRACE_DYN(target, msg, ...) KORVU_LOG_EVENT_DYN(::korvu::log::Level::Trace, nullptr, target, msg __VA_OPT__(,) __VA_ARGS__)
