/*
 * Implements the process-wide log filter, spans with mutable fields, and event dispatch to a
 * subscriber. A Filter is parsed from comma-separated directives, each being `target=level`, a
 * bare level or a bare target. For each event it chooses the longest covering target directive, or
 * else the last bare one. set_filter swaps the filter under a writer lock, then bumps a 31-bit
 * generation and publishes the highest enabled level. Callsite::recompute_interest evaluates the
 * filter under a reader lock and stores its verdict packed with that generation. emit and
 * emit_message pass events to the subscriber held in an atomic shared_ptr.
 */
#include "korvu/log.hpp"

#include <algorithm>
#include <shared_mutex>

namespace korvu::log {

namespace detail {
// The highest level any directive enables, as an int; it is 0 until set_filter first runs. The
// generation starts at 1 and set_filter keeps it nonzero.
constinit std::atomic<int> g_max_level{0};
constinit std::atomic<std::uint32_t> g_generation{1};
}  // namespace detail

namespace {

// Process-wide state. Deliberately never destroyed: threads may still log while
// static destructors run at exit.
struct GlobalState {
  std::shared_mutex filter_mutex;
  Filter filter;  // guarded by filter_mutex
  std::atomic<std::shared_ptr<Subscriber>> subscriber;
};

GlobalState& global() {
  // Function-local static initialisation runs once even when several threads race to be the first
  // caller.
  static GlobalState* state = new GlobalState;
  return *state;
}

// The generation is kept to 31 bits because recompute_interest shifts it left by one to make room
// for the interest bit.
constexpr std::uint32_t kGenerationMask = 0x7fffffffu;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Only `a` is lowercased, so `b` must already be lowercase; every caller in this file passes a
// lowercase literal.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// A level word, any case, or a digit 0 (off) to 5 (trace). nullopt: not a level.
std::optional<std::optional<Level>> parse_level_word(std::string_view word) {
  // The double optional separates the cases: "off" returns an engaged outer value holding an empty
  // Level, while nullopt means the word is not a level at all.
  if (iequals(word, "off") || word == "0") return std::optional<Level>{};
  if (iequals(word, "error") || word == "1") return std::optional<Level>{Level::Error};
  if (iequals(word, "warn") || word == "2") return std::optional<Level>{Level::Warn};
  if (iequals(word, "info") || word == "3") return std::optional<Level>{Level::Info};
  if (iequals(word, "debug") || word == "4") return std::optional<Level>{Level::Debug};
  if (iequals(word, "trace") || word == "5") return std::optional<Level>{Level::Trace};
  return std::nullopt;
}

bool valid_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == ':' || c == '-' || c == '.';
}

Result<std::string> parse_target(std::string_view target) {
  if (target.empty()) return Error("missing target before `=`");
  // Brackets and braces get their own message before the general character check would reject
  // them.
  if (target.find_first_of("[]{}") != std::string_view::npos) {
    return Error("span and field filters are not supported");
  }
  if (!std::all_of(target.begin(), target.end(), valid_target_char)) {
    return Error("invalid target `" + std::string(target) + "`");
  }
  return std::string(target);
}

// Does directive target `prefix` cover event target `target` (itself or a child)?
bool covers(std::string_view prefix, std::string_view target) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  if (target.size() == prefix.size()) return true;
  return target.substr(prefix.size(), 2) == "::";
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // This is reached only for a value outside the enumerators, which then falls back to TRACE.
  return "TRACE";
}

std::string_view level_filter_word(std::optional<Level> level) noexcept {
  if (!level) return "off";
  switch (*level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "trace";
}

std::string to_string(const Directive& directive) {
  std::string out;
  // A bare directive prints only its level word, which is the same form parse_directive accepts
  // back.
  if (!directive.target.empty()) {
    out += directive.target;
    out += '=';
  }
  out += level_filter_word(directive.level);
  return out;
}

// ---- OwnedField -------------------------------------------------------------------

void OwnedField::assign(FieldValue v) {
  // kind is set first, and only the member matching it is written; the other members keep stale
  // values, which view() never reads.
  kind = v.kind();
  switch (kind) {
    case FieldValue::Kind::Empty: s.clear(); break;
    case FieldValue::Kind::Str: s.assign(v.str()); break;
    case FieldValue::Kind::I64: i = v.i64(); break;
    case FieldValue::Kind::U64: u = v.u64(); break;
    case FieldValue::Kind::F64: d = v.f64(); break;
    case FieldValue::Kind::Bool: b = v.boolean(); break;
  }
}

FieldValue OwnedField::view() const noexcept {
  switch (kind) {
    case FieldValue::Kind::Empty: return {};
    case FieldValue::Kind::Str: return FieldValue(std::string_view(s));
    case FieldValue::Kind::I64: return FieldValue(i);
    case FieldValue::Kind::U64: return FieldValue(u);
    case FieldValue::Kind::F64: return FieldValue(d);
    case FieldValue::Kind::Bool: return FieldValue(b);
  }
  return {};
}

// ---- Span -------------------------------------------------------------------------

Span Span::create(std::string_view name, std::initializer_list<Field> fields, const Span* parent) {
  Span span;
  span.data_ = std::make_shared<Data>();
  span.data_->name.assign(name);
  // A parent is kept only when it is non-null and non-empty; otherwise the span has no parent.
  if (parent != nullptr && *parent) span.data_->parent = std::make_shared<const Span>(*parent);
  span.data_->fields.reserve(fields.size());
  for (const Field& f : fields) {
    OwnedField owned;
    owned.name.assign(f.name);
    owned.assign(f.value);
    span.data_->fields.push_back(std::move(owned));
  }
  return span;
}

// Recording on an empty span does nothing. A field with the same name is overwritten in place;
// otherwise one is appended. The mutex serialises concurrent records on a shared span.
void Span::record(std::string_view name, FieldValue value) const {
  if (!data_) return;
  std::lock_guard lock(data_->mutex);
  for (auto& f : data_->fields) {
    if (f.name == name) {
      f.assign(value);
      return;
    }
  }
  OwnedField owned;
  owned.name.assign(name);
  owned.assign(value);
  data_->fields.push_back(std::move(owned));
}

std::string_view Span::name() const noexcept {
  return data_ ? std::string_view(data_->name) : std::string_view();
}

const Span* Span::parent() const noexcept {
  return data_ ? data_->parent.get() : nullptr;
}

// ---- Filter -----------------------------------------------------------------------

namespace detail {
// Empty or blank pieces are dropped: "info, ,korvu=debug," gives ["info", "korvu=debug"].
std::vector<std::string_view> split_directives(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = trim(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}
}  // namespace detail

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

Result<Directive> Filter::parse_directive(std::string_view text) {
  text = trim(text);
  if (text.empty()) return Error("empty directive");
  const std::size_t eq = text.find('=');
  // With no '=', level words are tried first, so a lone "info" is a level rather than a target;
  // any other valid target is enabled up to Trace.
  if (eq == std::string_view::npos) {
    if (auto level = parse_level_word(text)) return Directive{std::string(), *level};
    auto target = parse_target(text);
    if (!target.ok()) return std::move(target).error();
    return Directive{std::move(target).value(), Level::Trace};
  }
  const std::string_view level_text = trim(text.substr(eq + 1));
  // The target is checked before the level, so a missing target is reported ahead of a missing or
  // unknown level.
  auto target = parse_target(trim(text.substr(0, eq)));
  if (!target.ok()) return std::move(target).error();
  if (level_text.empty()) return Error("missing level after `=`");
  auto level = parse_level_word(level_text);
  if (!level) {
    return Error("unknown level `" + std::string(level_text) +
                 "` (expected off, error, warn, info, debug or trace)");
  }
  return Directive{std::move(target).value(), *level};
}

Result<Filter> Filter::parse(std::string_view text) {
  std::vector<Directive> out;
  for (std::string_view piece : detail::split_directives(text)) {
    auto d = parse_directive(piece);
    if (!d.ok()) return std::move(d).error();
    out.push_back(std::move(d).value());
  }
  return Filter(std::move(out));
}

// The last bare directive wins among bare ones. Among covering targets the longest wins, and `>=`
// lets a later directive of equal length replace an earlier one. For
// "warn,korvu=info,korvu::net=debug", the target "korvu::net::tcp" uses korvu::net=debug, while
// "other" falls back to warn.
bool Filter::enabled(Level level, std::string_view target) const noexcept {
  const Directive* best = nullptr;
  const Directive* bare = nullptr;
  for (const Directive& d : directives_) {
    if (d.target.empty()) {
      bare = &d;
    } else if (covers(d.target, target) &&
               (best == nullptr || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  const Directive* chosen = best != nullptr ? best : bare;
  // No matching directive, or an "off" one, disables the event. Otherwise the event passes when
  // its level's int is no greater than the chosen level's int.
  if (chosen == nullptr || !chosen->level) return false;
  return static_cast<int>(level) <= static_cast<int>(*chosen->level);
}

// Off directives are skipped, so an empty filter or one that is all off gives 0.
int Filter::max_level() const noexcept {
  int max = 0;
  for (const Directive& d : directives_) {
    if (d.level) max = std::max(max, static_cast<int>(*d.level));
  }
  return max;
}

// ---- Global filter, call sites, subscriber ----------------------------------------

void set_filter(Filter filter) {
  GlobalState& g = global();
  std::unique_lock lock(g.filter_mutex);
  const int max = filter.max_level();
  g.filter = std::move(filter);
  // The increment wraps within 31 bits and skips 0: from 0x7fffffff the next value masks to 0 and
  // becomes 1.
  std::uint32_t next = (detail::g_generation.load(std::memory_order_relaxed) + 1) & kGenerationMask;
  if (next == 0) next = 1;
  detail::g_generation.store(next, std::memory_order_release);
  detail::g_max_level.store(max, std::memory_order_release);
}

Filter current_filter() {
  GlobalState& g = global();
  std::shared_lock lock(g.filter_mutex);
  return g.filter;
}

bool Callsite::recompute_interest() const noexcept {
  GlobalState& g = global();
  std::shared_lock lock(g.filter_mutex);
  // The generation is read under the same shared lock as the filter, so the stored generation
  // matches the filter that gave the verdict.
  const std::uint32_t generation = detail::g_generation.load(std::memory_order_acquire);
  const bool interest = g.filter.enabled(level_, target_);
  // State layout: bits 1 to 31 hold the generation and bit 0 holds the verdict.
  state_.store((generation << 1) | (interest ? 1u : 0u), std::memory_order_release);
  return interest;
}

void set_subscriber(std::shared_ptr<Subscriber> subscriber) {
  global().subscriber.store(std::move(subscriber), std::memory_order_release);
}

void emit(const Callsite& callsite, const Span* span, std::initializer_list<Field> fields) {
  const std::shared_ptr<Subscriber> subscriber =
      global().subscriber.load(std::memory_order_acquire);
  if (!subscriber) return;
  // An empty span is passed on as nullptr. The Event only views `fields`, so it is valid just for
  // the duration of the on_event call.
  if (span != nullptr && !*span) span = nullptr;
  const Event event{callsite, std::span<const Field>(fields.begin(), fields.size()), span};
  subscriber->on_event(event);
}

void emit_message(const Callsite& callsite, const Span* span, std::string_view message,
                  std::initializer_list<Field> fields) {
  const std::shared_ptr<Subscriber> subscriber =
      global().subscriber.load(std::memory_order_acquire);
  if (!subscriber) return;
  if (span != nullptr && !*span) span = nullptr;
  const Event event{callsite, std::span<const Field>(fields.begin(), fields.size()), span, message};
  subscriber->on_event(event);
}

}  // namespace korvu::log
