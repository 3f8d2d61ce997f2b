/*
 * Runs HTTP requests for coroutines on one background thread that owns a curl multi handle and
 * every easy handle attached to it. perform builds a Call with a fresh id and a completion pair,
 * then submits it. submit and cancel push commands onto a mutex-guarded deque and wake the multi
 * handle. On each pass the thread's loop takes the whole queue, starts or abandons calls, drives
 * the transfers and hands each finished result back through the call's Reply. The destructor sets
 * the stop flag and joins the thread, which first completes every active or still queued call with
 * "HTTP client shut down".
 */
#include "proxy/api/client.hpp"

#include <climits>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>

#include <curl/curl.h>

#include <fmt/format.h>

#include "korvu/runtime/completion.hpp"
#include "korvu/thread.hpp"

namespace vardel_korvu::api {
namespace {

// Idle connections kept for reuse; more than a relay's concurrent control calls.
constexpr long kMaxIdleConnections = 256;

using Reply = korvu::runtime::CompletionSender<korvu::Result<HttpResponse>>;

// One request in flight. The curl members are touched only by the client thread.
struct Call {
  // Issued by next_id, so the first call gets 1. It keys active_, and both the cancel hook and
  // finish find the call through it.
  std::uint64_t id = 0;
  HttpRequest request;
  Reply reply;  // to the waiting coroutine
  // Made in configure and freed by the destructor. That runs only after the handle has been
  // removed from the multi handle, or when it was never added because start failed.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string response_body;
  // Tells finish that a CURLE_WRITE_ERROR came from the size cap in collect_body and not from
  // libcurl itself.
  bool body_too_large = false;
  // Given to libcurl as CURLOPT_ERRORBUFFER. finish prefers a non-empty text here over
  // curl_easy_strerror's generic message.
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~Call() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

// Hands the result to the waiting coroutine, on its own executor; dropped when that
// coroutine's context is gone.
void complete(Call& call, korvu::Result<HttpResponse> result) { std::move(call.reply).complete(std::move(result)); }

korvu::Error shut_down_error() {
  return korvu::Error("HTTP client shut down", std::make_error_code(std::errc::operation_canceled));
}

// Treats a variable set to an empty string as unset, so a blank HTTP_PROXY configures no proxy.
std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Subtracts before comparing so the sum cannot overflow. response_body never grows past
// kMaxResponseBody, so the subtraction cannot wrap. With 1 048 000 of 1 048 576 bytes held, 576
// remain, and a 577-byte chunk fails the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto& call = *static_cast<Call*>(user);
  if (size * count > kMaxResponseBody - call.response_body.size()) {
    call.body_too_large = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  call.response_body.append(data, size * count);
  return size * count;
}

// Reports every byte as consumed, so the transfer runs to its end without storing anything and
// without the size cap.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

// The multi handle and its thread. Callers reach it through submit() and cancel();
// everything else runs on the thread.
class HttpClient::Engine : public std::enable_shared_from_this<HttpClient::Engine> {
 public:
  // Fixed at construction and read only on the client thread afterwards.
  struct Settings {
    std::vector<std::string> default_headers;
    // create clamps the value to at least 1 before it gets here, because curl reads 0 as no
    // time-out.
    long timeout_ms = 5000;
    std::optional<std::string> http_proxy;  // upper-case HTTP_PROXY, for http URLs
    std::optional<std::string> ca_file;     // SSL_CERT_FILE
    std::optional<std::string> ca_dir;      // SSL_CERT_DIR
  };

  // Takes ownership of `multi`; the destructor releases it after the thread has been joined.
  Engine(CURLM* multi, Settings settings) : multi_(multi), settings_(std::move(settings)) {}

  ~Engine() {
    // The thread has been joined; no easy handle is attached any more.
    curl_multi_cleanup(multi_);
  }

  // The thread captures `this`. stop_and_join must therefore run before the Engine is destroyed,
  // and HttpClient's destructor ensures this.
  korvu::Result<void> start() {
    auto thread = korvu::NamedThread::spawn("api-http", [this] { run(); });
    if (!thread) return std::move(thread).error();
    thread_ = std::move(thread).value();
    return {};
  }

  // The flag is set under the mutex, and only then is the multi handle woken. This lets
  // curl_multi_poll return at once instead of after up to one second.
  void stop_and_join() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
  }

  // Taken under the same mutex as the queue, so concurrent perform calls never get the same id.
  std::uint64_t next_id() {
    std::lock_guard lock(mutex_);
    return ++last_id_;
  }

  void submit(std::shared_ptr<Call> call) {
    push(Command{std::move(call)});
  }

  // Commands are handled in push order, so a cancel pushed after its submit finds the call in
  // active_ unless it has already finished. An unknown id is ignored.
  void cancel(std::uint64_t id) { push(Command{id}); }

 private:
  // A new call, or the id of a call to cancel.
  using Command = std::variant<std::shared_ptr<Call>, std::uint64_t>;

  // The lock is released before waking. curl_multi_wakeup is the multi call that may be made from
  // another thread.
  void push(Command command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
  }

  // Each pass swaps out the queue under the lock and then works without it, so callers never wait
  // on curl. A stop flag read in the same swap fails new calls instead of starting them. Cancels
  // are still processed before the loop ends.
  void run() {
    for (;;) {
      std::deque<Command> commands;
      bool stopping;
      {
        std::lock_guard lock(mutex_);
        commands.swap(commands_);
        stopping = stopping_;
      }
      for (Command& command : commands) {
        if (auto* call = std::get_if<std::shared_ptr<Call>>(&command)) {
          if (stopping) {
            complete(**call, shut_down_error());
          } else {
            start(std::move(*call));
          }
        } else {
          abandon(std::get<std::uint64_t>(command));
        }
      }
      if (stopping) break;
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      // Drains every completion message from this pass. finish removes each handle from the multi
      // handle as it goes.
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
      }
      // Sleeps until socket activity or a wakeup from push or stop_and_join, and for at most 1000
      // ms.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // Handles are detached before their Calls are released. This way no easy handle is still
    // attached when ~Engine cleans up the multi handle.
    for (auto& [id, call] : active_) {
      curl_multi_remove_handle(multi_, call->easy);
      complete(*call, shut_down_error());
    }
    active_.clear();
    // Calls submitted while the loop was ending.
    std::lock_guard lock(mutex_);
    // Commands pushed after the last swap. Cancels among them are dropped, since no transfer is
    // active any more.
    for (Command& command : commands_) {
      if (auto* call = std::get_if<std::shared_ptr<Call>>(&command)) complete(**call, shut_down_error());
    }
    commands_.clear();
  }

  // When configure fails, the Call is released here, and its destructor frees any easy handle or
  // header list already made.
  void start(std::shared_ptr<Call> call) {
    auto configured = configure(*call);
    if (!configured) {
      complete(*call, std::move(configured).error());
      return;
    }
    if (CURLMcode code = curl_multi_add_handle(multi_, call->easy); code != CURLM_OK) {
      complete(*call, korvu::Error(fmt::format("curl_multi_add_handle: {}", curl_multi_strerror(code))));
      return;
    }
    active_.emplace(call->id, std::move(call));
  }

  // The header list is built first because CURLOPT_HTTPHEADER stores its pointer. `set` keeps the
  // first failing code, so the error reported is the first setopt that failed. CURLOPT_PRIVATE
  // stores &call so finish can recover the Call from the easy handle.
  korvu::Result<void> configure(Call& call) {
    call.easy = curl_easy_init();
    if (call.easy == nullptr) return korvu::Error("curl_easy_init failed");
    for (const std::string& header : settings_.default_headers) {
      if (!append_header(call, header)) return korvu::Error("curl_slist_append failed");
    }
    for (const std::string& header : call.request.headers) {
      if (!append_header(call, header)) return korvu::Error("curl_slist_append failed");
    }
    CURL* easy = call.easy;
    CURLcode code = CURLE_OK;
    auto set = [&code](CURLcode result) {
      if (code == CURLE_OK) code = result;
    };
    set(curl_easy_setopt(easy, CURLOPT_URL, call.request.url.c_str()));
    set(curl_easy_setopt(easy, CURLOPT_PRIVATE, &call));
    set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, call.error_buffer));
    set(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L));
    set(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, settings_.timeout_ms));
    set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L));
    set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 15L));
    set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 15L));
    set(curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L));
    set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, call.headers));
    if (call.request.discard_body) {
      set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard_body));
    } else {
      set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect_body));
      set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &call));
    }
    // POSTFIELDSIZE_LARGE is set before POSTFIELDS, so libcurl does not use strlen on the body.
    // libcurl points into request.body without copying it, and the Call stays in active_ for the
    // whole transfer.
    if (call.request.method == HttpRequest::Method::Post) {
      set(curl_easy_setopt(easy, CURLOPT_POST, 1L));
      set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.request.body.size())));
      set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, call.request.body.c_str()));
    }
    if (settings_.http_proxy && starts_with_ignoring_case(call.request.url, "http://")) {
      set(curl_easy_setopt(easy, CURLOPT_PROXY, settings_.http_proxy->c_str()));
    }
    if (settings_.ca_file) set(curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.ca_file->c_str()));
    if (settings_.ca_dir) set(curl_easy_setopt(easy, CURLOPT_CAPATH, settings_.ca_dir->c_str()));
    if (code != CURLE_OK) return korvu::Error(fmt::format("curl_easy_setopt: {}", curl_easy_strerror(code)));
    return {};
  }

  // On failure curl_slist_append returns null and leaves the old list intact. call.headers keeps
  // owning the earlier entries, and the destructor frees them.
  static bool append_header(Call& call, const std::string& header) {
    curl_slist* appended = curl_slist_append(call.headers, header.c_str());
    if (appended == nullptr) return false;
    call.headers = appended;
    return true;
  }

  // The Call is moved out of active_ first, so it stays alive until this method returns even after
  // erase.
  void finish(CURL* easy, CURLcode result) {
    char* user = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &user);
    auto* raw = reinterpret_cast<Call*>(user);
    auto it = active_.find(raw->id);
    if (it == active_.end()) return;
    std::shared_ptr<Call> call = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    // The size cap is checked before the generic failure path, so the caller sees the limit and
    // not a write error.
    if (result == CURLE_WRITE_ERROR && call->body_too_large) {
      complete(*call, korvu::Error(fmt::format("response body larger than {} bytes", kMaxResponseBody)));
      return;
    }
    // The message is libcurl's detailed text when there is one, with the generic error text added
    // as context. Only a time-out gets an error code (IoKind::TimedOut).
    if (result != CURLE_OK) {
      std::error_code code;
      if (result == CURLE_OPERATION_TIMEDOUT) code = korvu::make_error_code(korvu::IoKind::TimedOut);
      korvu::Error error(call->error_buffer[0] != '\0' ? std::string(call->error_buffer)
                                                      : std::string(curl_easy_strerror(result)),
                         code);
      if (call->error_buffer[0] != '\0') error.context(curl_easy_strerror(result));
      complete(*call, std::move(error));
      return;
    }
    // Any HTTP status, 4xx and 5xx included, counts as a response; judging it is left to the
    // caller. When discard_body is set, the body is empty.
    HttpResponse response;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    char* effective_url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective_url);
    response.url = effective_url != nullptr ? effective_url : call->request.url;
    response.body = std::move(call->response_body);
    complete(*call, std::move(response));
  }

  // The caller stopped waiting: the transfer is dropped with its connection state.
  void abandon(std::uint64_t id) {
    auto it = active_.find(id);
    if (it == active_.end()) return;  // already finished
    std::shared_ptr<Call> call = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, call->easy);
    complete(*call, korvu::Error("request cancelled", std::make_error_code(std::errc::operation_canceled)));
  }

  CURLM* multi_;
  const Settings settings_;
  korvu::NamedThread thread_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Call>> active_;  // client thread only

  // Guards commands_, stopping_ and last_id_, which callers' threads and the client thread both
  // touch.
  std::mutex mutex_;
  std::deque<Command> commands_;
  bool stopping_ = false;
  std::uint64_t last_id_ = 0;
};

korvu::Result<std::unique_ptr<HttpClient>> HttpClient::create(Options options) {
  // The function-local static runs curl_global_init once per process. A failure is remembered, and
  // every later create fails with the same code.
  static const CURLcode kGlobalInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (kGlobalInit != CURLE_OK) return korvu::Error(fmt::format("curl_global_init: {}", curl_easy_strerror(kGlobalInit)));

  Engine::Settings settings;
  settings.default_headers = std::move(options.default_headers);
  // curl reads 0 as "no time-out"; a time-out of 0 ms expires at once instead.
  auto timeout = options.timeout.count();
  // 0 or a negative value becomes 1 ms. A value above LONG_MAX is capped there, because curl takes
  // the option as a long.
  settings.timeout_ms = timeout <= 0 ? 1L : (timeout > LONG_MAX ? LONG_MAX : static_cast<long>(timeout));
  // libcurl reads only the lower-case http_proxy (a CGI safeguard); a service reads both.
  if (!non_empty_env("http_proxy")) settings.http_proxy = non_empty_env("HTTP_PROXY");
  settings.ca_file = non_empty_env("SSL_CERT_FILE");
  settings.ca_dir = non_empty_env("SSL_CERT_DIR");

  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return korvu::Error("curl_multi_init failed");
  // By default the cache holds four connections per handle attached at that moment,
  // which closes idle connections whenever the load dips and reopens them when it
  // returns. Idle connections are aged out after 90 s instead.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  auto engine = std::make_shared<Engine>(multi, std::move(settings));
  // On failure the engine is released here and ~Engine cleans up the multi handle. No thread is
  // running.
  if (auto started = engine->start(); !started) {
    return korvu::Error(fmt::format("start the HTTP client thread: {}", started.error().root_message()),
                        started.error().code());
  }
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(engine)));
}

HttpClient::HttpClient(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

// Blocks until the client thread has answered every outstanding call and ended.
HttpClient::~HttpClient() { engine_->stop_and_join(); }

// The cancel hook holds only a weak_ptr, so a cancellation after the client is destroyed does
// nothing. The call is submitted after the hook is built, so a cancel always refers to a known id.
boost::asio::awaitable<korvu::Result<HttpResponse>> HttpClient::perform(HttpRequest request) {
  auto call = std::make_shared<Call>();
  call->id = engine_->next_id();
  call->request = std::move(request);
  auto [reply, receiver] = korvu::runtime::make_completion<korvu::Result<HttpResponse>>();
  call->reply = std::move(reply);
  korvu::runtime::WaitHooks hooks;
  hooks.on_cancel = [weak = std::weak_ptr<Engine>(engine_), id = call->id] {
    if (auto engine = weak.lock()) engine->cancel(id);
  };
  engine_->submit(std::move(call));
  std::optional<korvu::Result<HttpResponse>> answer = co_await std::move(receiver).wait(std::move(hooks));
  // A call dropped unanswered went with the client's thread.
  if (!answer) co_return shut_down_error();
  co_return std::move(*answer);
}

}  // namespace vardel_korvu::api
