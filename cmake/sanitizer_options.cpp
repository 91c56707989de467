// Linked into every test binary of a sanitizer build: the options it runs
// with, however it is started (ctest, test discovery, by hand). Variables
// such as ASAN_OPTIONS still override them.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=1:check_initialization_order=1:strict_init_order=1";
}
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }
extern "C" const char* __tsan_default_options() { return "second_deadlock_stack=1"; }
// cpp-httplib (test servers only) is Debian's prebuilt, uninstrumented
// library: TSan does not see the atomics inlined in it, only its memcpy and
// memcmp calls, so it reports races between the library's own worker threads
// on buffers handed over through those atomics (measured: every frame inside
// libcpp-httplib).
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
