// The crash guard's mechanism: run a task body so that a fault escaping it
// (an exception) is logged and reported instead of ending the process.
//
// services/daemon/internal/recovery gives this its product names
// (RecoverGoroutine, CaptureFn, the task names); base::StartTask applies it
// to every background task.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace qm::base {

// Receives a task's fault. May be empty (no report).
using ReportFunc = std::function<void(const Error&)>;

// Runs body. A normal return logs and reports nothing. When an exception
// escapes body, writes one log entry
//   "[daemon] goroutine panic name=<name> err=<error>\nstack:\n<stack>"
// where the stack is the throwing thread's at the throw (see CurrentStack;
// the stack at the guard when the exception came from another thread)
// then calls report (when set) with the fault as an Error (see
// ErrorFromException), and returns normally. A fault of report itself is
// caught and logged as "[daemon] crash report failed name=<name> err=<error>".
// Never throws; safe on any thread.
void RunGuarded(std::string_view name, const ReportFunc& report,
                const std::function<void()>& body) noexcept;

// The fault as an Error: a thrown base::Error is that very error (Is() finds
// it); a std::exception gives what(); a thrown text (const char*,
// std::string, std::string_view) gives that text; a thrown integer of any
// width (signed char to unsigned long long), floating-point number or bool
// gives its text ("42", "3.5" in the shortest form that reads back, "true");
// anything else (a plain char included) gives "unknown fault".
// Precondition: fault is not null.
Error ErrorFromException(std::exception_ptr fault);

// The calling task's stack, one frame a line ("#0 function+0x1f
// [binary]"), demangled where the symbol is known; functions the binary does
// not export show as "??+0x1f [binary]", an offset addr2line resolves. For
// log lines only.
std::string CurrentStack();

}  // namespace qm::base
