/*
 * Starts named threads whose body runs under RunGuarded. The context form is built on the
 * stop-token form: it derives a child context and cancels it when a stop is requested, so run ends
 * through either the caller's context or the jthread.
 */
#include "pkg/base/task.h"

#include <pthread.h>

namespace qm::base {

std::jthread StartTask(std::string name, ReportFunc report,
                       std::function<void(std::stop_token)> body) {
  return std::jthread([name = std::move(name), report = std::move(report),
                       body = std::move(body)](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    RunGuarded(name, report, [&] { body(stop); });
  });
}

std::jthread StartTask(std::string name, ReportFunc report, const Context& ctx,
                       std::function<void(const Context&)> run) {
  auto [child, cancel] = WithCancel(ctx);
  return StartTask(std::move(name), std::move(report),
                   [child, cancel, run = std::move(run)](std::stop_token stop) {
                     // Also on a fault: the child lets go of its parent.
                     struct CancelOnExit {
                       const CancelFunc& cancel;
                       ~CancelOnExit() { cancel(); }
                     } cancel_on_exit{cancel};
                     // If a stop was requested before this line, the callback runs right here, and
                     // run starts with a context that has already ended.
                     std::stop_callback on_stop(stop, cancel);
                     run(child);
                   });
}

}  // namespace qm::base
