// The process's limit on open descriptors.
//
//   base::RaiseOpenFileLimit(4096);  // at start, before any server listens
//   const size_t cap = base::OpenFileLimit() / 2;  // connections a server may hold
#pragma once

#include <cstddef>

namespace qm::base {

// How many descriptors this process may have open: its soft limit
// (RLIMIT_NOFILE), SIZE_MAX when unlimited, 0 when it cannot be read.
size_t OpenFileLimit();

// Raises the soft limit on open descriptors to wanted, or to the hard limit
// when that is lower; never lowers it. Returns the soft limit now in force
// (0 when it cannot be read).
size_t RaiseOpenFileLimit(size_t wanted);

}  // namespace qm::base
