// Background tasks: every long-lived task is a std::jthread started here, so
// that it runs under the crash guard and carries a name.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "pkg/base/guard.h"

namespace qm::base {

// Starts body on a new thread under RunGuarded(name, report, ...): a fault
// escaping body is logged and reported and the task ends; the process goes
// on and the task is not restarted. body receives the thread's stop token
// and must return once a stop is requested. The returned jthread requests
// stop and joins when destroyed; the caller owns it (nothing is detached).
// The thread's OS name is name cut to 15 bytes, for debuggers and top.
std::jthread StartTask(std::string name, ReportFunc report,
                       std::function<void(std::stop_token)> body);

}  // namespace qm::base
