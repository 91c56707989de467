// Boost.JSON compiled from its header-only source, for builds where the
// prebuilt library must not be linked (see QM_SANITIZE=thread).
#include <boost/json/src.hpp>
