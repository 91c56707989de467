// The process's session id, carried by every event the daemon sends.
#pragma once

#include <string>

namespace qm::daemon {

// "live-" and a random version-4 UUID in canonical lower-case form: 41
// characters. The random source is the operating system's; a machine
// without one ends the process (base::NewUUIDv4).
std::string NewSessionID();

}  // namespace qm::daemon
