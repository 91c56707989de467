// The crash guard of background tasks.
//
// Every long-lived background task runs its body through RecoverGoroutine
// (base::StartTask does so for the tasks it starts): a fault escaping the
// body is stopped there, logged as one entry
//   "[daemon] goroutine panic name=<name> err=<error>\nstack:\n<stack>"
// and handed to the report function; the task then ends quietly, is not
// restarted, and the process goes on.
#pragma once

#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/base/guard.h"

namespace qm::recovery {

// Takes the fault of a task; may be empty.
using ReportFunc = base::ReportFunc;

// Runs body under the guard named name. A normal return logs and reports
// nothing. On a fault: a thrown base::Error is reported as that very error
// (base::Is finds it), a std::exception as its what(), a thrown text as that
// text, a thrown number or bool as its text ("42", "3.5", "true"), anything
// else as "unknown fault" (see base::ErrorFromException). A fault of report
// itself is logged and swallowed. Never throws.
void RecoverGoroutine(std::string_view name, const ReportFunc& report,
                      const std::function<void()>& body) noexcept;

// Adapts a capture function that takes an error and returns anything (the
// crash-report client returns the new event's id) into a ReportFunc that
// drops the result.
template <class Capture>
ReportFunc CaptureFn(Capture capture) {
  static_assert(std::is_invocable_v<Capture&, const base::Error&>,
                "capture must accept a const base::Error&");
  return [capture = std::move(capture)](const base::Error& err) mutable {
    static_cast<void>(std::invoke(capture, err));
  };
}

// Names of the guarded tasks.
inline constexpr std::string_view kTaskLogreaderPoller = "logreader-poller";
inline constexpr std::string_view kTaskGRESweep = "gre-sweep";
inline constexpr std::string_view kTaskBatchBuffer = "batch-buffer";
inline constexpr std::string_view kTaskLocalAPIServe = "localapi-serve";
inline constexpr std::string_view kTaskReauth = "reauth";
inline constexpr std::string_view kTaskTrayLoop = "tray-loop";
inline constexpr std::string_view kTaskTrayUninstall = "tray-uninstall";
inline constexpr std::string_view kTaskDaemonRun = "daemon-run";

inline constexpr std::string_view kTaskNames[] = {
    kTaskLogreaderPoller, kTaskGRESweep, kTaskBatchBuffer,   kTaskLocalAPIServe,
    kTaskReauth,          kTaskTrayLoop, kTaskTrayUninstall, kTaskDaemonRun,
};

}  // namespace qm::recovery
