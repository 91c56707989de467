#include "pkg/platform/sentry.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cstdint>
#include <typeinfo>

#include "pkg/base/crypto.h"
#include "pkg/base/guard.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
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

json::object MapJson(const Map& m) {
  json::object o;
  for (const auto& [k, v] : m) {
    if (auto j = ToJson(v)) o[k] = std::move(*j);
  }
  return o;
}

json::object StackJson(const Stacktrace& st) {
  json::array frames;
  for (const Frame& f : st.frames) {
    json::object o;
    if (!f.function.empty()) o["function"] = f.function;
    if (!f.module.empty()) o["package"] = f.module;
    if (!f.instruction_addr.empty()) o["instruction_addr"] = f.instruction_addr;
    frames.push_back(std::move(o));
  }
  return json::object{{"frames", std::move(frames)}};
}

void PutIfSet(json::object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

double UnixSeconds(base::TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

json::object EventJson(const Event& e) {
  json::object o;
  o["event_id"] = e.event_id;
  o["timestamp"] = UnixSeconds(e.timestamp);
  o["level"] = LevelName(e.level);
  o["platform"] = e.platform;
  PutIfSet(o, "release", e.release);
  PutIfSet(o, "environment", e.environment);
  PutIfSet(o, "server_name", e.server_name);
  PutIfSet(o, "transaction", e.transaction);
  if (!e.message.empty()) o["message"] = json::object{{"formatted", e.message}};
  if (!e.exceptions.empty()) {
    json::array values;
    for (const Exception& x : e.exceptions) {
      json::object xo;
      xo["type"] = x.type;
      xo["value"] = x.value;
      PutIfSet(xo, "module", x.module);
      if (x.stacktrace) xo["stacktrace"] = StackJson(*x.stacktrace);
      values.push_back(std::move(xo));
    }
    o["exception"] = json::object{{"values", std::move(values)}};
  }
  if (e.stacktrace) {
    json::object thread{{"id", 0}, {"current", true}, {"stacktrace", StackJson(*e.stacktrace)}};
    o["threads"] = json::object{{"values", json::array{std::move(thread)}}};
  }
  if (!e.breadcrumbs.empty()) {
    json::array values;
    for (const Breadcrumb& b : e.breadcrumbs) {
      json::object bo;
      bo["timestamp"] = UnixSeconds(b.timestamp);
      PutIfSet(bo, "type", b.type);
      PutIfSet(bo, "category", b.category);
      PutIfSet(bo, "message", b.message);
      PutIfSet(bo, "level", b.level);
      if (!b.data.empty()) bo["data"] = MapJson(b.data);
      values.push_back(std::move(bo));
    }
    o["breadcrumbs"] = json::object{{"values", std::move(values)}};
  }
  if (e.request) {
    const Request& r = *e.request;
    json::object ro;
    PutIfSet(ro, "url", r.url);
    PutIfSet(ro, "method", r.method);
    PutIfSet(ro, "data", r.data);
    PutIfSet(ro, "query_string", r.query_string);
    PutIfSet(ro, "cookies", r.cookies);
    json::array headers;
    for (const auto& [k, v] : r.headers)
      headers.push_back(json::array{json::string(k), json::string(v)});
    if (!headers.empty()) ro["headers"] = std::move(headers);
    json::object env;
    for (const auto& [k, v] : r.env) env[k] = v;
    if (!env.empty()) ro["env"] = std::move(env);
    o["request"] = std::move(ro);
  }
  if (!e.contexts.empty()) {
    json::object c;
    for (const auto& [k, m] : e.contexts) c[k] = MapJson(m);
    o["contexts"] = std::move(c);
  }
  if (!e.tags.empty()) {
    json::object t;
    for (const auto& [k, v] : e.tags) t[k] = v;
    o["tags"] = std::move(t);
  }
  if (e.user) {
    json::object u;
    PutIfSet(u, "id", e.user->id);
    PutIfSet(u, "email", e.user->email);
    PutIfSet(u, "username", e.user->username);
    PutIfSet(u, "ip_address", e.user->ip_address);
    PutIfSet(u, "name", e.user->name);
    o["user"] = std::move(u);
  }
  o["sdk"] = json::object{{"name", "quivermoss.native"}, {"version", "1.0.0"}};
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
      f.module = std::string(line.substr(lb + 2, line.size() - lb - 3));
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
  std::string payload = json::serialize(EventJson(event));
  // The key travels in the auth header only.
  json::object header{{"event_id", event.event_id}};
  json::object item{{"type", "event"}, {"length", payload.size()}};
  return json::serialize(header) + "\n" + json::serialize(item) + "\n" + payload + "\n";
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
