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

}  // namespace qm::base
