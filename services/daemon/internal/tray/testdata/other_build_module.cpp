// Tests only: a tray module of another build, whose entry must never run.
#include <stdlib.h>

extern "C" const char* qm_tray_module_build() { return "another-build"; }

extern "C" void* qm_tray_module_new_backend(const void*) { abort(); }
