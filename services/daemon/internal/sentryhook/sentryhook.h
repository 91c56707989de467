// The daemon's crash reporting: the process-wide crash-report client set up
// so that every event and breadcrumb is scrubbed before it leaves the machine.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/sentry.h"

namespace qm::sentryhook {

// "sentry disabled: empty DSN".
using platform::sentry::ErrSentryDisabled;

// Starts the process-wide client for dsn with the release and environment
// below and the scrubbing hooks; RunWorker then sends its reports. An empty
// dsn returns ErrSentryDisabled and starts nothing; a rejected one returns
// the client's error. http replaces the program's HTTP client (tests).
base::Result<void> Init(std::string_view dsn, std::string_view version,
                        std::string_view cloud_api_url,
                        std::shared_ptr<platform::HttpClient> http = nullptr);

// The process-wide client's worker (platform::sentry::Client::Run): sends
// its reports until ctx ends; returns at once when Init started no client.
// The process shell runs it as a task with no report function, since its own
// fault cannot be reported through it:
//   std::jthread worker = base::StartTask("crash-report", nullptr, ctx, sentryhook::RunWorker);
void RunWorker(const base::Context& ctx);

// Sets the scope's user to an id only: the first 16 lower-case hex digits of
// the SHA-256 of account_id. An empty id changes nothing.
void SetUser(std::string_view account_id);

// Waits at most 2 seconds for pending reports; true when all were sent. Call
// it before ending RunWorker, which sends them.
bool Flush();

// The process-wide capture of an error, for the crash guard (CaptureFn).
std::string CaptureError(const base::Error& err);

// version without one leading "v".
std::string ReleaseFor(std::string_view version);
// "staging", "production" or "development" from the cloud API URL.
std::string EnvironmentFor(std::string_view cloud_api_url);
// The anonymous user id SetUser sends.
std::string AnonymousUserId(std::string_view account_id);

// The hooks: the item scrubbed, or nullopt when it must be dropped (a fault
// while scrubbing drops it too). An event's texts go through Scrub; its
// exceptions' modules and every frame's module through ScrubPath.
std::optional<platform::sentry::Event> ScrubEvent(platform::sentry::Event event);
std::optional<platform::sentry::Breadcrumb> ScrubBreadcrumb(
    std::optional<platform::sentry::Breadcrumb> crumb);

// Filters every entry with ScrubValue, deleting the dropped ones.
void ScrubMap(platform::sentry::Map& m);
// A text comes back scrubbed; empty, bool, integers and floats unchanged;
// anything else (maps, lists, records, pointers, own types) is dropped
// (second = false).
std::pair<std::any, bool> ScrubValue(const std::any& v);

}  // namespace qm::sentryhook
