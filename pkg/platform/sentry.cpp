#include "pkg/platform/sentry.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <typeinfo>

#include "pkg/base/crypto.h"
#include "pkg/base/guard.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"

namespace qm::platform::sentry {

const base::Error ErrSentryDisabled("sentry disabled: empty DSN");

namespace {

namespace json = boost::json;

base::Error InvalidDsn(std::string_view reason) {
  return base::Errorf("sentry: invalid DSN: {}", reason);
}

bool AllDigits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string NewEventId() {
  std::string id = base::NewUUIDv4();
  std::erase(id, '-');
  return id;
}

// Only plain scalars and texts go on the wire; other values are left out.
std::optional<json::value> ToJson(const Value& v) {
  if (!v.has_value()) return json::value(nullptr);
  const std::type_info& t = v.type();
  if (t == typeid(std::string)) return json::value(std::any_cast<const std::string&>(v));
  if (t == typeid(bool)) return json::value(std::any_cast<bool>(v));
  if (t == typeid(std::nullptr_t)) return json::value(nullptr);
#define QM_SENTRY_NUM(T) \
  if (t == typeid(T)) return json::value(std::any_cast<T>(v));
  QM_SENTRY_NUM(signed char)
  QM_SENTRY_NUM(unsigned char)
  QM_SENTRY_NUM(short)
  QM_SENTRY_NUM(unsigned short)
  QM_SENTRY_NUM(int)
  QM_SENTRY_NUM(unsigned)
  QM_SENTRY_NUM(long)
  QM_SENTRY_NUM(unsigned long)
  QM_SENTRY_NUM(long long)
  QM_SENTRY_NUM(unsigned long long)
  QM_SENTRY_NUM(float)
  QM_SENTRY_NUM(double)
#undef QM_SENTRY_NUM
  return std::nullopt;
}

json::value MapJson(const Map& m) {
  json::object o;
  for (const auto& [k, v] : m) {
    if (auto j = ToJson(v)) o[k] = std::move(*j);
  }
  return o;
}

// Null (left out) when m is empty.
json::value StringsJson(const std::map<std::string, std::string>& m) {
  if (m.empty()) return nullptr;
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

double UnixSeconds(base::TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The event as the service reads it, written by base::json::Encode: fields
// in this order, empty texts and lists left out; free-form maps are trees.
using base::json::Emit;
using base::json::Field;

template <class T>
struct ValuesJson {
  std::vector<T> values{};
  static constexpr auto JsonFields() { return std::tuple{Field("values", &ValuesJson::values)}; }
};

struct ThreadJson {
  int64_t id = 0;
  bool current = true;
  Stacktrace stacktrace{};
  static constexpr auto JsonFields() {
    return std::tuple{Field("id", &ThreadJson::id), Field("current", &ThreadJson::current),
                      Field("stacktrace", &ThreadJson::stacktrace)};
  }
};

struct BreadcrumbJson {
  double timestamp = 0;
  std::string type{};
  std::string category{};
  std::string message{};
  std::string level{};
  json::value data{};  // null (left out) when the breadcrumb has none
  static constexpr auto JsonFields() {
    return std::tuple{Field("timestamp", &BreadcrumbJson::timestamp),
                      Field("type", &BreadcrumbJson::type, Emit::OmitEmpty),
                      Field("category", &BreadcrumbJson::category, Emit::OmitEmpty),
                      Field("message", &BreadcrumbJson::message, Emit::OmitEmpty),
                      Field("level", &BreadcrumbJson::level, Emit::OmitEmpty),
                      Field("data", &BreadcrumbJson::data, Emit::OmitEmpty)};
  }
};

struct RequestJson {
  std::string url{};
  std::string method{};
  std::string data{};
  std::string query_string{};
  std::string cookies{};
  std::vector<std::vector<std::string>> headers{};  // [name, value] pairs
  json::value env{};
  static constexpr auto JsonFields() {
    return std::tuple{Field("url", &RequestJson::url, Emit::OmitEmpty),
                      Field("method", &RequestJson::method, Emit::OmitEmpty),
                      Field("data", &RequestJson::data, Emit::OmitEmpty),
                      Field("query_string", &RequestJson::query_string, Emit::OmitEmpty),
                      Field("cookies", &RequestJson::cookies, Emit::OmitEmpty),
                      Field("headers", &RequestJson::headers, Emit::OmitEmpty),
                      Field("env", &RequestJson::env, Emit::OmitEmpty)};
  }
};

struct MessageJson {
  std::string formatted{};
  static constexpr auto JsonFields() {
    return std::tuple{Field("formatted", &MessageJson::formatted)};
  }
};

struct SdkJson {
  std::string name = "quivermoss.native";
  std::string version = "1.0.0";
  static constexpr auto JsonFields() {
    return std::tuple{Field("name", &SdkJson::name), Field("version", &SdkJson::version)};
  }
};

struct EventJson {
  std::string event_id{};
  double timestamp = 0;
  std::string level{};
  std::string platform{};
  std::string release{};
  std::string environment{};
  std::string server_name{};
  std::string transaction{};
  std::optional<MessageJson> message{};
  std::optional<ValuesJson<Exception>> exception{};
  std::optional<ValuesJson<ThreadJson>> threads{};
  std::optional<ValuesJson<BreadcrumbJson>> breadcrumbs{};
  std::optional<RequestJson> request{};
  json::value contexts{};
  json::value tags{};
  std::optional<User> user{};
  SdkJson sdk{};
  static constexpr auto JsonFields() {
    return std::tuple{Field("event_id", &EventJson::event_id),
                      Field("timestamp", &EventJson::timestamp),
                      Field("level", &EventJson::level),
                      Field("platform", &EventJson::platform),
                      Field("release", &EventJson::release, Emit::OmitEmpty),
                      Field("environment", &EventJson::environment, Emit::OmitEmpty),
                      Field("server_name", &EventJson::server_name, Emit::OmitEmpty),
                      Field("transaction", &EventJson::transaction, Emit::OmitEmpty),
                      Field("message", &EventJson::message, Emit::OmitEmpty),
                      Field("exception", &EventJson::exception, Emit::OmitEmpty),
                      Field("threads", &EventJson::threads, Emit::OmitEmpty),
                      Field("breadcrumbs", &EventJson::breadcrumbs, Emit::OmitEmpty),
                      Field("request", &EventJson::request, Emit::OmitEmpty),
                      Field("contexts", &EventJson::contexts, Emit::OmitEmpty),
                      Field("tags", &EventJson::tags, Emit::OmitEmpty),
                      Field("user", &EventJson::user, Emit::OmitEmpty),
                      Field("sdk", &EventJson::sdk)};
  }
};

struct EnvelopeHeaderJson {
  std::string event_id{};
  static constexpr auto JsonFields() {
    return std::tuple{Field("event_id", &EnvelopeHeaderJson::event_id)};
  }
};

struct ItemHeaderJson {
  std::string type = "event";
  size_t length = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Field("type", &ItemHeaderJson::type),
                      Field("length", &ItemHeaderJson::length)};
  }
};

EventJson WireEvent(const Event& e) {
  EventJson o{.event_id = e.event_id,
              .timestamp = UnixSeconds(e.timestamp),
              .level = std::string(LevelName(e.level)),
              .platform = e.platform,
              .release = e.release,
              .environment = e.environment,
              .server_name = e.server_name,
              .transaction = e.transaction};
  if (!e.message.empty()) o.message = MessageJson{e.message};
  if (!e.exceptions.empty()) o.exception = ValuesJson<Exception>{e.exceptions};
  if (e.stacktrace) {
    o.threads.emplace().values.push_back({.id = 0, .current = true, .stacktrace = *e.stacktrace});
  }
  if (!e.breadcrumbs.empty()) {
    auto& values = o.breadcrumbs.emplace().values;
    for (const Breadcrumb& b : e.breadcrumbs) {
      values.push_back({.timestamp = UnixSeconds(b.timestamp),
                        .type = b.type,
                        .category = b.category,
                        .message = b.message,
                        .level = b.level,
                        .data = b.data.empty() ? json::value() : MapJson(b.data)});
    }
  }
  if (e.request) {
    const Request& r = *e.request;
    RequestJson& ro = o.request.emplace(RequestJson{.url = r.url,
                                                    .method = r.method,
                                                    .data = r.data,
                                                    .query_string = r.query_string,
                                                    .cookies = r.cookies,
                                                    .headers = {},
                                                    .env = StringsJson(r.env)});
    for (const auto& [k, v] : r.headers) ro.headers.push_back({k, v});
  }
  if (!e.contexts.empty()) {
    json::object c;
    for (const auto& [k, m] : e.contexts) c[k] = MapJson(m);
    o.contexts = std::move(c);
  }
  o.tags = StringsJson(e.tags);
  o.user = e.user;
  return o;
}

}  // namespace

std::string Dsn::EnvelopeURL() const {
  return scheme + "://" + host + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::AuthHeader() const {
  return "Sentry sentry_version=7, sentry_client=quivermoss.native/1.0.0, sentry_key=" + public_key;
}

base::Result<Dsn> ParseDsn(std::string_view text) {
  if (text.empty()) return base::Fail(ErrSentryDisabled);
  Dsn d;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return base::Fail(InvalidDsn("no scheme"));
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https")
    return base::Fail(InvalidDsn("unsupported scheme"));
  std::string_view rest = text.substr(sep + 3);
  auto at = rest.find('@');
  auto slash = rest.find('/');
  if (at == std::string_view::npos || (slash != std::string_view::npos && at > slash))
    return base::Fail(InvalidDsn("no public key"));
  std::string_view user = rest.substr(0, at);
  d.public_key = std::string(user.substr(0, user.find(':')));  // a secret part is ignored
  if (d.public_key.empty()) return base::Fail(InvalidDsn("no public key"));
  rest = rest.substr(at + 1);
  slash = rest.find('/');
  if (slash == std::string_view::npos) return base::Fail(InvalidDsn("no project id"));
  d.host = std::string(rest.substr(0, slash));
  if (d.host.empty()) return base::Fail(InvalidDsn("no host"));
  std::string_view path = rest.substr(slash);
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto last = path.rfind('/');
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  if (!AllDigits(d.project_id)) return base::Fail(InvalidDsn("project id is not a number"));
  return d;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  return "error";
}

Stacktrace ParseStack(std::string_view text) {
  Stacktrace st;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line[0] != '#') continue;
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    line = line.substr(sp + 1);
    Frame f;
    if (auto lb = line.rfind(" ["); lb != std::string_view::npos && line.back() == ']') {
      const std::string_view binary = line.substr(lb + 2, line.size() - lb - 3);
      if (!binary.empty()) f.module = base::PathBase(binary);
      line = line.substr(0, lb);
    }
    if (auto plus = line.rfind("+0x"); plus != std::string_view::npos) {
      f.instruction_addr = std::string(line.substr(plus + 1));
      line = line.substr(0, plus);
    }
    f.function = std::string(line);
    st.frames.push_back(std::move(f));
  }
  std::reverse(st.frames.begin(), st.frames.end());
  return st;
}

std::string EncodeEnvelope(const Event& event) {
  const std::string payload = base::json::Encode(WireEvent(event));
  // The key travels in the auth header only.
  return base::json::Encode(EnvelopeHeaderJson{event.event_id}) + "\n" +
         base::json::Encode(ItemHeaderJson{.length = payload.size()}) + "\n" + payload + "\n";
}

base::Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  auto dsn = ParseDsn(options.dsn);
  if (!dsn) return base::Fail(dsn.error());
  if (!options.http) options.http = NewHttpClient();
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(*dsn)));
}

Client::Client(ClientOptions options, Dsn dsn)
    : options_(std::move(options)),
      dsn_(std::move(dsn)),
      clock_(options_.clock ? *options_.clock : base::RealClock()) {}

void Client::Run(const base::Context& ctx) {
  // Under the lock, so the wait below cannot miss the wake-up.
  const base::Context::Registration wake = ctx.AfterCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return ctx.Done() || !queue_.empty(); });
    if (ctx.Done()) return;
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    ++in_flight_;
    lock.unlock();
    HttpRequest req{.method = "POST", .url = dsn_.EnvelopeURL()};
    req.headers.Set("Content-Type", "application/x-sentry-envelope");
    req.headers.Set("X-Sentry-Auth", dsn_.AuthHeader());
    req.body = std::move(body);
    req.max_body_bytes = 64 << 10;
    auto [send_ctx, cancel] = base::WithTimeout(ctx, options_.send_timeout, clock_);
    auto resp = options_.http->Do(send_ctx, req);
    cancel();
    if (!resp) {
      base::LogWarn("crash report not sent", {{"err", resp.error().message()}});
    } else if (resp->status / 100 != 2) {
      base::LogWarn("crash report rejected", {{"status", std::to_string(resp->status)}});
    }
    lock.lock();
    --in_flight_;
    cv_.notify_all();
  }
}

std::string Client::CaptureEvent(Event event) {
  if (event.event_id.empty()) event.event_id = NewEventId();
  if (event.timestamp == base::TimePoint{}) event.timestamp = clock_.Now();
  if (event.release.empty()) event.release = options_.release;
  if (event.environment.empty()) event.environment = options_.environment;
  if (event.server_name.empty()) event.server_name = options_.server_name;
  {
    std::lock_guard lock(mu_);
    if (user_) {
      if (!event.user)
        event.user = user_;
      else if (event.user->id.empty())
        event.user->id = user_->id;
    }
    event.breadcrumbs.insert(event.breadcrumbs.begin(), breadcrumbs_.begin(), breadcrumbs_.end());
  }
  if (options_.before_send) {
    std::optional<Event> kept;
    try {
      kept = options_.before_send(std::move(event));
    } catch (...) {
      // Never send what the hook could not finish with.
      return "";
    }
    if (!kept) return "";
    event = std::move(*kept);
  }
  std::string id = event.event_id;
  std::string body = EncodeEnvelope(event);
  std::lock_guard lock(mu_);
  if (queue_.size() >= options_.queue_size) return "";
  queue_.push_back(std::move(body));
  cv_.notify_all();
  return id;
}

std::string Client::CaptureError(const base::Error& err) {
  Event e;
  e.level = Level::kError;
  e.exceptions.push_back({.type = "error",
                          .value = err.message(),
                          .module = "",
                          .stacktrace = ParseStack(base::CurrentStack())});
  return CaptureEvent(std::move(e));
}

std::string Client::CaptureMessage(std::string message, Level level) {
  Event e;
  e.level = level;
  e.message = std::move(message);
  if (options_.attach_stacktrace) e.stacktrace = ParseStack(base::CurrentStack());
  return CaptureEvent(std::move(e));
}

void Client::AddBreadcrumb(Breadcrumb crumb) {
  if (crumb.timestamp == base::TimePoint{}) crumb.timestamp = clock_.Now();
  if (options_.before_breadcrumb) {
    std::optional<Breadcrumb> kept;
    try {
      kept = options_.before_breadcrumb(std::move(crumb));
    } catch (...) {
      return;
    }
    if (!kept) return;
    crumb = std::move(*kept);
  }
  if (options_.max_breadcrumbs == 0) return;
  std::lock_guard lock(mu_);
  breadcrumbs_.push_back(std::move(crumb));
  while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
}

void Client::SetUser(User user) {
  std::lock_guard lock(mu_);
  user_ = std::move(user);
}

bool Client::Flush(base::Duration timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout, clock_);
  auto reg = ctx.AfterCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return (queue_.empty() && in_flight_ == 0) || ctx.Done(); });
  bool drained = queue_.empty() && in_flight_ == 0;
  lock.unlock();
  cancel();
  return drained;
}

namespace {
std::mutex g_mu;
std::shared_ptr<Client> g_client;
}  // namespace

void Bind(std::shared_ptr<Client> client) {
  std::lock_guard lock(g_mu);
  g_client = std::move(client);
}

std::shared_ptr<Client> CurrentClient() {
  std::lock_guard lock(g_mu);
  return g_client;
}

std::string CaptureError(const base::Error& err) {
  auto c = CurrentClient();
  return c ? c->CaptureError(err) : "";
}
std::string CaptureMessage(std::string message, Level level) {
  auto c = CurrentClient();
  return c ? c->CaptureMessage(std::move(message), level) : "";
}
void AddBreadcrumb(Breadcrumb crumb) {
  if (auto c = CurrentClient()) c->AddBreadcrumb(std::move(crumb));
}
void SetUser(User user) {
  if (auto c = CurrentClient()) c->SetUser(std::move(user));
}
bool Flush(base::Duration timeout) {
  auto c = CurrentClient();
  return c ? c->Flush(timeout) : true;
}

}  // namespace qm::platform::sentry
