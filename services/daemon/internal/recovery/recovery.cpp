/*
 * Passes its arguments straight to base::RunGuarded, which catches, logs and reports the fault.
 */
#include "services/daemon/internal/recovery/recovery.h"

namespace qm::recovery {

void RecoverGoroutine(std::string_view name, const ReportFunc& report,
                      const std::function<void()>& body) noexcept {
  base::RunGuarded(name, report, body);
}

}  // namespace qm::recovery
