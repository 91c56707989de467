#include "services/daemon/internal/sentryhook/sentryhook.h"

#include <chrono>
#include <cstdint>
#include <typeinfo>

#include "pkg/base/crypto.h"
#include "pkg/base/text.h"
#include "services/daemon/internal/sentryhook/scrub.h"

#ifndef QM_SENTRY_PRODUCTION_HOST
#define QM_SENTRY_PRODUCTION_HOST "api.quivermoss.com"
#endif
#ifndef QM_SENTRY_LEGACY_PRODUCTION_HOST
#define QM_SENTRY_LEGACY_PRODUCTION_HOST "api.brackfen.com"
#endif

namespace qm::sentryhook {

namespace sentry = platform::sentry;

std::string ReleaseFor(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  return std::string(version);
}

std::string EnvironmentFor(std::string_view url) {
  if (url.find("staging-api") != std::string_view::npos) return "staging";
  if (url.find(QM_SENTRY_PRODUCTION_HOST) != std::string_view::npos ||
      url.find(QM_SENTRY_LEGACY_PRODUCTION_HOST) != std::string_view::npos)
    return "production";
  return "development";
}

std::string AnonymousUserId(std::string_view account_id) {
  return base::Sha256Hex(account_id).substr(0, 16);
}

std::pair<std::any, bool> ScrubValue(const std::any& v) {
  if (!v.has_value()) return {v, true};
  const std::type_info& t = v.type();
  if (t == typeid(std::string))
    return {std::any(Scrub(std::any_cast<const std::string&>(v))), true};
  if (t == typeid(std::nullptr_t) || t == typeid(bool) || t == typeid(signed char) ||
      t == typeid(unsigned char) || t == typeid(short) || t == typeid(unsigned short) ||
      t == typeid(int) || t == typeid(unsigned) || t == typeid(long) ||
      t == typeid(unsigned long) || t == typeid(long long) || t == typeid(unsigned long long) ||
      t == typeid(float) || t == typeid(double))
    return {v, true};
  return {std::any(), false};
}

void ScrubMap(sentry::Map& m) {
  for (auto it = m.begin(); it != m.end();) {
    auto [value, keep] = ScrubValue(it->second);
    if (keep) {
      it->second = std::move(value);
      ++it;
    } else {
      it = m.erase(it);
    }
  }
}

std::optional<sentry::Breadcrumb> ScrubBreadcrumb(std::optional<sentry::Breadcrumb> crumb) {
  if (!crumb) return std::nullopt;
  try {
    crumb->message = Scrub(crumb->message);
    ScrubMap(crumb->data);
    return crumb;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<sentry::Event> ScrubEvent(sentry::Event e) {
  try {
    e.message = Scrub(e.message);
    e.transaction = Scrub(e.transaction);
    // A module or a frame's module may name a path under the home folder.
    const auto scrub_frames = [](std::optional<sentry::Stacktrace>& trace) {
      if (!trace) return;
      for (auto& f : trace->frames) f.module = ScrubPath(f.module);
    };
    for (auto& x : e.exceptions) {
      x.type = Scrub(x.type);
      x.value = Scrub(x.value);
      x.module = ScrubPath(x.module);
      scrub_frames(x.stacktrace);
    }
    scrub_frames(e.stacktrace);
    for (auto& b : e.breadcrumbs) {
      b.message = Scrub(b.message);
      ScrubMap(b.data);
    }
    if (e.request) {
      auto& r = *e.request;
      r.url = Scrub(r.url);
      r.data = Scrub(r.data);
      r.query_string = Scrub(r.query_string);
      r.cookies.clear();
      for (auto& [name, value] : r.headers) {
        if (base::EqualFoldAscii(name, "Authorization") || base::EqualFoldAscii(name, "Cookie"))
          value = std::string(kRedacted);
        else
          value = Scrub(value);
      }
      for (auto& [k, v] : r.env) v = Scrub(v);
    }
    for (auto& [name, m] : e.contexts) ScrubMap(m);
    for (auto& [k, v] : e.tags) v = Scrub(v);
    if (e.user) e.user = sentry::User{.id = e.user->id};
    return e;
  } catch (...) {
    return std::nullopt;
  }
}

base::Result<void> Init(std::string_view dsn, std::string_view version,
                        std::string_view cloud_api_url,
                        std::shared_ptr<platform::HttpClient> http) {
  if (dsn.empty()) return base::Fail(ErrSentryDisabled);
  auto client = sentry::Client::New({
      .dsn = std::string(dsn),
      .attach_stacktrace = true,
      .server_name = "redacted",
      .release = ReleaseFor(version),
      .environment = EnvironmentFor(cloud_api_url),
      .before_send = ScrubEvent,
      .before_breadcrumb = [](sentry::Breadcrumb b) { return ScrubBreadcrumb(std::move(b)); },
      .http = std::move(http),
  });
  if (!client) return base::Fail(client.error());
  sentry::Bind(std::move(*client));
  return {};
}

void RunWorker(const base::Context& ctx) {
  if (auto client = sentry::CurrentClient()) client->Run(ctx);
}

void SetUser(std::string_view account_id) {
  if (account_id.empty()) return;
  sentry::SetUser({.id = AnonymousUserId(account_id)});
}

bool Flush() { return sentry::Flush(std::chrono::seconds(2)); }

std::string CaptureError(const base::Error& err) { return sentry::CaptureError(err); }

}  // namespace qm::sentryhook
