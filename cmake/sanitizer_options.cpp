// Linked into every test binary and the program of a sanitizer build: the
// options it runs with, however it is started (ctest, test discovery, by hand,
// as a child of a process test). Variables such as ASAN_OPTIONS still
// override them.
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
//
// GLib, GIO and libsecret (the credential store) are uninstrumented too: the
// only accesses of theirs TSan sees are the allocator and string calls of
// their D-Bus worker thread, never the locks that order them, so every call
// into the store reports GLib's own memory as raced (measured: the first
// frame of every report inside those libraries). Their calls are ignored.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n"
         "called_from_lib:libglib-2.0.so\ncalled_from_lib:libgio-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\ncalled_from_lib:libsecret-1.so\n";
}
// GTK, fontconfig and D-Bus (loaded with the tray module) keep caches for the
// life of the process, and a display that goes away leaves GTK's state where
// it was; the leak check reports them at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango\n"
         "leak:libcairo.so\nleak:libharfbuzz.so\nleak:libX11.so\n";
}
