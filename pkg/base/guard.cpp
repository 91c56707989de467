#include "pkg/base/guard.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "pkg/base/log.h"

// By the time a handler runs, the stack of the throw is unwound, so the
// guard would only see its own frames. Every throw goes through
// __cxa_throw; defining it here (it forwards to the C++ runtime's) records
// the throwing thread's frames, and the guard uses them when the fault it
// caught is that very exception object.
namespace {
struct ThrowRecord {
  void* object = nullptr;
  void* frames[64];
  int count = 0;
};
thread_local ThrowRecord t_last_throw;
}  // namespace

// The signature g++ declares built in (the type is a std::type_info*).
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const Throw real = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (real == nullptr) std::abort();
  t_last_throw.object = object;
  t_last_throw.count = ::backtrace(t_last_throw.frames, 64);
  real(object, type, destroy);
  __builtin_unreachable();
}

namespace qm::base {
namespace {

// "binary(_ZN2qm3FooEv+0x1f) [0x55d...]" -> "qm::Foo()+0x1f [binary]".
std::string FormatFrame(const char* raw) {
  const std::string_view s(raw);
  const size_t open = s.find('(');
  const size_t plus = s.find('+', open == std::string_view::npos ? 0 : open);
  const size_t close = s.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos || plus > close) {
    return std::string(s);
  }
  const std::string mangled(s.substr(open + 1, plus - open - 1));
  const std::string_view offset = s.substr(plus, close - plus);
  const std::string_view binary = s.substr(0, open);
  std::string name = mangled;
  if (!mangled.empty()) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
    if (status == 0 && demangled) name = demangled.get();
  }
  std::string out = name.empty() ? "??" : name;
  out += offset;
  out += " [";
  out += binary;
  out += ']';
  return out;
}

std::string FormatStack(void* const* frames, int n) {
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int k = 0; k < n; ++k) {
    if (k > 0) out += '\n';
    out += '#';
    out += std::to_string(k);
    out += ' ';
    out += symbols ? FormatFrame(symbols.get()[k]) : std::string("??");
  }
  return out;
}

// The frames of the throw that raised fault when this thread recorded it,
// else the current stack.
std::string FaultStack(const std::exception_ptr& fault) {
  // libstdc++'s exception_ptr is exactly the thrown object's address.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  void* object;
  std::memcpy(&object, &fault, sizeof object);
  const ThrowRecord& rec = t_last_throw;
  if (object != nullptr && object == rec.object) {
    // Drop the frames up to and including __cxa_throw (one, or more when a
    // sanitizer wraps backtrace).
    int first = 0;
    for (int k = 0; k < rec.count && k < 4; ++k) {
      Dl_info info{};
      if (::dladdr(rec.frames[k], &info) != 0 &&
          info.dli_saddr == reinterpret_cast<void*>(&__cxa_throw)) {
        first = k + 1;
        break;
      }
    }
    if (first < rec.count) return FormatStack(rec.frames + first, rec.count - first);
  }
  return CurrentStack();
}

}  // namespace

std::string CurrentStack() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  return FormatStack(frames + 1, n - 1);  // frame 0 is this function
}

// A number or bool reports its text; fmt writes a floating-point number in
// the shortest form that reads back.
Error ErrorFromException(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (const char* text) {
    return Error(text ? text : "");
  } catch (const std::string& text) {
    return Error(text);
  } catch (std::string_view text) {
    return Error(std::string(text));
  } catch (bool v) {
    return Error(v ? "true" : "false");
  } catch (signed char v) {
    return Error(fmt::to_string(v));
  } catch (unsigned char v) {
    return Error(fmt::to_string(v));
  } catch (short v) {
    return Error(fmt::to_string(v));
  } catch (unsigned short v) {
    return Error(fmt::to_string(v));
  } catch (int v) {
    return Error(fmt::to_string(v));
  } catch (unsigned v) {
    return Error(fmt::to_string(v));
  } catch (long v) {
    return Error(fmt::to_string(v));
  } catch (unsigned long v) {
    return Error(fmt::to_string(v));
  } catch (long long v) {
    return Error(fmt::to_string(v));
  } catch (unsigned long long v) {
    return Error(fmt::to_string(v));
  } catch (float v) {
    return Error(fmt::to_string(v));
  } catch (double v) {
    return Error(fmt::to_string(v));
  } catch (long double v) {
    return Error(fmt::to_string(v));
  } catch (...) {
    return Error("unknown fault");
  }
}

void RunGuarded(std::string_view name, const ReportFunc& report,
                const std::function<void()>& body) noexcept {
  std::exception_ptr fault;
  std::string stack;
  try {
    body();
  } catch (...) {
    fault = std::current_exception();
    try {
      stack = FaultStack(fault);
    } catch (...) {
    }
  }
  if (!fault) return;
  try {
    const Error err = ErrorFromException(fault);
    Log(fmt::format("[daemon] goroutine panic name={} err={}\nstack:\n{}", name, err.message(),
                    stack));
    if (!report) return;
    try {
      report(err);
    } catch (...) {
      Log(fmt::format("[daemon] crash report failed name={} err={}", name,
                      ErrorFromException(std::current_exception()).message()));
    }
  } catch (...) {
    // Out of memory while handling a fault: the task still ends quietly.
  }
}

}  // namespace qm::base
