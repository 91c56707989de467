// The reader's arena pool is the shared one of pkg/base/line_arena.h.
#pragma once

#include "pkg/base/line_arena.h"

namespace qm::logreader {

using base::kLineArenaKeepBytes;
using base::LineArenaPool;

}  // namespace qm::logreader
