// Background tasks: every long-lived task is a std::jthread started here, so
// that it runs under the crash guard and carries a name.
//
// A long-running part has one shape: a `void Run(const base::Context& ctx)`
// that does its work until ctx ends and then returns, having released what it
// holds. The part starts no thread of its own; its owner runs it as a task:
//
//   auto [ctx, cancel] = base::WithCancel(parent);
//   std::jthread task = base::StartTask("logreader-poller", report, ctx,
//                                       [poller](const base::Context& c) { poller->Run(c); });
//   ...
//   cancel();  // or destroy task: either ends c, Run returns, the thread is joined
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "pkg/base/context.h"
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

// Starts a long-running part: run(c) on a task as above, where c is a child
// of ctx that also ends when the returned jthread is asked to stop (or is
// destroyed), so run must return once c ends.
std::jthread StartTask(std::string name, ReportFunc report, const Context& ctx,
                       std::function<void(const Context&)> run);

}  // namespace qm::base
