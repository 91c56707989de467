/*
 * Picks the tray backend and brings the desktop one in from a shared object. NewBackend tries the
 * module only when a display variable is set, and turns a failure into one log line and the
 * headless backend. LoadModuleBackend keeps a strict order: file layout before dlopen, build stamp
 * before the entry call, because the entry is the first call that passes C++ types across the
 * boundary.
 */
#include "services/daemon/internal/tray/module_loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "pkg/base/env.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/os_error.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"
#include "services/daemon/internal/install/install.h"
#include "services/daemon/internal/tray/module.h"

namespace qm::tray {

namespace {

// Reads exactly size bytes at offset.
bool ReadAt(int fd, void* out, size_t size, off_t offset) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = pread(fd, p, size, offset);
    // Zero means the file ended before size bytes were read, so a short file fails just like a
    // read error.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// dlopen maps segments past the end of a truncated file and faults when it
// touches them: check that the file holds every segment first.
base::Result<void> CheckWholeSharedObject(const std::string& path) {
  auto fd = base::OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return base::Fail(fd.error());
  struct stat st {};
  if (fstat(fd->Get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  const base::Error not_whole(base::Quote(path) + " is not a whole shared object of this machine");
  Elf64_Ehdr eh{};
  // The order matters: e_phoff is compared with size before the subtraction, which could otherwise
  // wrap. Dividing avoids an overflowing product: with size 1000 and e_phoff 64, (1000 - 64) / 56
  // lets at most 16 headers through, which also bounds the vector below.
  if (!ReadAt(fd->Get(), &eh, sizeof eh, 0) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_type != ET_DYN || eh.e_machine != EM_X86_64 ||
      eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phoff > size ||
      eh.e_phnum > (size - eh.e_phoff) / sizeof(Elf64_Phdr)) {
    return base::Fail(not_whole);
  }
  std::vector<Elf64_Phdr> headers(eh.e_phnum);
  if (!ReadAt(fd->Get(), headers.data(), headers.size() * sizeof(Elf64_Phdr),
              static_cast<off_t>(eh.e_phoff))) {
    return base::Fail(not_whole);
  }
  for (const Elf64_Phdr& ph : headers) {
    // p_offset + p_filesz could wrap, so p_filesz is compared with what is left: in a 16384-byte
    // file, a segment at offset 12288 may hold up to 4096 bytes.
    if (ph.p_type == PT_LOAD && (ph.p_offset > size || ph.p_filesz > size - ph.p_offset)) {
      return base::Fail(not_whole);
    }
  }
  return {};
}

void HostLog(std::string_view message) { base::Log(message); }

std::string HostWriteFile(const std::string& path, std::string_view data) {
  auto written = base::AtomicWriteFile(path, data);
  return written ? "" : written.error().message();
}

// Has static storage, so the reference handed to the module's entry stays valid after
// LoadModuleBackend returns.
constexpr ModuleHost kHost{&HostLog, &HostWriteFile};

}  // namespace

base::Result<std::string> ModulePath() {
  auto exe = install::OwnExecutablePath();
  if (!exe) return base::Fail(exe.error());
  return base::PathJoin(base::PathDir(*exe), kModuleFileName);
}

base::Result<std::unique_ptr<Backend>> LoadModuleBackend(const std::string& path) {
  if (auto whole = CheckWholeSharedObject(path); !whole) {
    return base::Fail(base::Wrap(whole.error(), "tray module"));
  }
  // RTLD_NOW binds functions here, so an unresolved one is an error to report rather than a crash
  // at a later call. RTLD_LOCAL keeps the module's symbols from resolving those of libraries
  // loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return base::Fail(base::Error(std::string("tray module: ") + dlerror()));
  auto* build = reinterpret_cast<ModuleBuildFunc*>(dlsym(handle, kModuleBuildSymbol));
  auto* entry = reinterpret_cast<ModuleEntry*>(dlsym(handle, kModuleEntrySymbol));
  if (!build || !entry) {
    dlclose(handle);
    return base::Fail(base::Error("tray module: " + base::Quote(path) + " has no module symbols"));
  }
  if (const std::string theirs = build(); theirs != kModuleBuild) {
    dlclose(handle);  // theirs is a copy: the module's text goes with it
    return base::Fail(base::Error("tray module: " + base::Quote(path) + " is of another build (" +
                                  theirs + ", this daemon " + std::string(kModuleBuild) + ")"));
  }
  // From here the handle is not closed, even when entry returns null: the backend's code lives in
  // the mapping.
  Backend* backend = entry(kHost);
  if (!backend) return base::Fail(base::Error("tray module: no display opens"));
  return std::unique_ptr<Backend>(backend);
}

std::unique_ptr<Backend> NewBackend(bool headless) {
  // A variable set to the empty string counts as no display.
  if (headless || (base::Getenv("DISPLAY").empty() && base::Getenv("WAYLAND_DISPLAY").empty())) {
    return NewHeadlessBackend();
  }
  base::Result<std::string> path = ModulePath();
  base::Result<std::unique_ptr<Backend>> loaded =
      path ? LoadModuleBackend(*path) : base::Fail(base::Wrap(path.error(), "tray module"));
  if (loaded) return std::move(*loaded);
  base::Logf("[tray] warn: {}; running without a tray icon", loaded.error().message());
  return NewHeadlessBackend();
}

}  // namespace qm::tray
