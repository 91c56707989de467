// A small crash-report client on the crash-report service's envelope
// protocol: events go to "<scheme>://<host>/api/<project>/envelope/" with the
// "X-Sentry-Auth" header carrying the public key.
//
// Events are queued (bounded; a full queue drops the new event) and sent by
// the client's worker (Run), which its owner runs as a task, over
// platform::HttpClient; the client starts no thread of its own. Before an
// event is queued its scope is applied and the before-send hook runs; a hook
// that returns nullopt or throws drops the event. Breadcrumbs go through the
// before-breadcrumb hook the same way and are kept up to a bound, oldest
// dropped first. The client sends only what the event holds: no machine
// name unless set, no frame variables, no extra data.
//
//   auto client = sentry::Client::New({.dsn = dsn, .release = "1.2.0"});
//   if (client) sentry::Bind(*client);
//   std::jthread worker = base::StartTask("crash-report", nullptr, ctx,
//                                         [c = *client](const base::Context& w) { c->Run(w); });
//   sentry::CaptureError(err);
//   sentry::Flush(2s);
#pragma once

#include <any>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/platform/http_client.h"

namespace qm::platform::sentry {

// "sentry disabled: empty DSN".
extern const base::Error ErrSentryDisabled;

struct Dsn {
  std::string scheme{};      // http or https
  std::string public_key{};  // the user part
  std::string host{};        // with ":port" when given
  std::string path{};        // before the project id, "" or "/prefix"
  std::string project_id{};  // digits

  std::string EnvelopeURL() const;
  std::string AuthHeader() const;  // the X-Sentry-Auth value
};

// Fails with "sentry: invalid DSN: <reason>" (the address is never quoted:
// it holds the key). An empty text fails with ErrSentryDisabled.
base::Result<Dsn> ParseDsn(std::string_view dsn);

enum class Level { kDebug, kInfo, kWarning, kError, kFatal };
std::string_view LevelName(Level level);

// A free-form value: empty, text, bool, integer or floating point are sent;
// anything else is left out of the JSON.
using Value = std::any;
using Map = std::map<std::string, Value>;

// The records that declare JsonFields() are sent as they stand, with the
// keys the service reads; empty texts are left out.

struct Frame {
  std::string function{};
  std::string module{};  // the binary's base name ("qm-daemon", "libc.so.6")
  std::string instruction_addr{};

  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    return std::tuple{Field("function", &Frame::function, Emit::OmitEmpty),
                      Field("package", &Frame::module, Emit::OmitEmpty),
                      Field("instruction_addr", &Frame::instruction_addr, Emit::OmitEmpty)};
  }
};
struct Stacktrace {
  std::vector<Frame> frames{};  // outermost call first, as the service wants

  static constexpr auto JsonFields() {
    return std::tuple{base::json::Field("frames", &Stacktrace::frames)};
  }
};
// Frames from base::CurrentStack() text ("#0 fn+0x1f [binary]" lines,
// innermost first), turned outermost first. A module is the binary's base
// name only: its full path would name the user's home folder.
Stacktrace ParseStack(std::string_view text);

struct Exception {
  std::string type{};
  std::string value{};
  std::string module{};
  std::optional<Stacktrace> stacktrace{};

  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    return std::tuple{Field("type", &Exception::type), Field("value", &Exception::value),
                      Field("module", &Exception::module, Emit::OmitEmpty),
                      Field("stacktrace", &Exception::stacktrace, Emit::OmitEmpty)};
  }
};

struct Breadcrumb {
  std::string type{};
  std::string category{};
  std::string message{};
  std::string level{};
  base::TimePoint timestamp{};
  Map data{};
};

struct Request {
  std::string url{};
  std::string method{};
  std::string data{};
  std::string query_string{};
  std::string cookies{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::map<std::string, std::string> env{};
};

struct User {
  std::string id{};
  std::string email{};
  std::string username{};
  std::string ip_address{};
  std::string name{};

  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    return std::tuple{Field("id", &User::id, Emit::OmitEmpty),
                      Field("email", &User::email, Emit::OmitEmpty),
                      Field("username", &User::username, Emit::OmitEmpty),
                      Field("ip_address", &User::ip_address, Emit::OmitEmpty),
                      Field("name", &User::name, Emit::OmitEmpty)};
  }
};

struct Event {
  std::string event_id{};  // 32 hex digits
  Level level = Level::kError;
  base::TimePoint timestamp{};
  std::string message{};
  std::string transaction{};
  std::vector<Exception> exceptions{};
  std::optional<Stacktrace> stacktrace{};  // of a message event (one thread)
  std::vector<Breadcrumb> breadcrumbs{};
  std::optional<Request> request{};
  std::map<std::string, Map> contexts{};
  std::map<std::string, std::string> tags{};
  std::optional<User> user{};
  std::string platform = "native";
  std::string release{};
  std::string environment{};
  std::string server_name{};
};

// The envelope body of one event: header line, item header line, payload.
std::string EncodeEnvelope(const Event& event);

using BeforeSend = std::function<std::optional<Event>(Event)>;
using BeforeBreadcrumb = std::function<std::optional<Breadcrumb>(Breadcrumb)>;

struct ClientOptions {
  std::string dsn{};
  bool attach_stacktrace = false;
  std::string server_name{};
  std::string release{};
  std::string environment{};
  BeforeSend before_send{};
  BeforeBreadcrumb before_breadcrumb{};
  size_t max_breadcrumbs = 100;
  size_t queue_size = 30;
  base::Duration send_timeout = std::chrono::seconds(30);
  std::shared_ptr<HttpClient> http{};  // NewHttpClient() when null
  base::Clock* clock = nullptr;        // RealClock() when null
};

class Client {
 public:
  // An empty DSN fails with ErrSentryDisabled; a malformed one with
  // ParseDsn's error.
  static base::Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client() = default;  // drops the queue; Run must have returned
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The worker: sends the queued events one at a time until ctx ends, which
  // also ends a send in flight; what is still queued then stays unsent.
  // Events captured while no worker runs wait in the queue. Run it as a task
  // with no report function: its own fault cannot be reported through it.
  void Run(const base::Context& ctx);

  // The event's id, or "" when it was dropped (hook, full queue).
  std::string CaptureEvent(Event event);
  std::string CaptureError(const base::Error& err);
  std::string CaptureMessage(std::string message, Level level = Level::kInfo);
  void AddBreadcrumb(Breadcrumb crumb);
  void SetUser(User user);
  // Waits up to timeout (on the client's clock) until every queued event was
  // sent or given up by the worker; true when the queue drained.
  bool Flush(base::Duration timeout);

 private:
  Client(ClientOptions options, Dsn dsn);

  ClientOptions options_;
  Dsn dsn_;
  base::Clock& clock_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // encoded envelopes
  size_t in_flight_ = 0;
  std::deque<Breadcrumb> breadcrumbs_;
  std::optional<User> user_;
};

// The process-wide client. Without one every call does nothing.
void Bind(std::shared_ptr<Client> client);
std::shared_ptr<Client> CurrentClient();
std::string CaptureError(const base::Error& err);
std::string CaptureMessage(std::string message, Level level = Level::kInfo);
void AddBreadcrumb(Breadcrumb crumb);
void SetUser(User user);
bool Flush(base::Duration timeout);  // true without a client

}  // namespace qm::platform::sentry
