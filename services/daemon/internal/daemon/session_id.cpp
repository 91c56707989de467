/*
 * Makes a fresh session id per call; nothing is cached here.
 */
#include "services/daemon/internal/daemon/session_id.h"

#include "pkg/base/crypto.h"

namespace qm::daemon {

std::string NewSessionID() { return "live-" + base::NewUUIDv4(); }

}  // namespace qm::daemon
