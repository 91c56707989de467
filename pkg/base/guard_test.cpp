/*
 * Checks how thrown values become Errors and what RunGuarded logs when a task body faults. The
 * conversion tests throw real values and feed the captured pointers to ErrorFromException. The
 * guard tests install a LogCapture before the guarded run and then read back the entries it wrote.
 */
#include "pkg/base/guard.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/log.h"

namespace qm::base {
namespace {

// Taking value by copy makes a string literal decay, so T is const char* and the fault reaches
// that handler. The returned pointer keeps the exception object alive after the catch ends.
template <class T>
std::exception_ptr Thrown(T value) {
  try {
    throw value;
  } catch (...) {
    return std::current_exception();
  }
}

TEST(ErrorFromExceptionTest, GivesEachFaultKindItsText) {
  struct Case {
    const char* name;
    std::exception_ptr fault;
    const char* want;
  };
  // Integer rows use the limits of their types, where a wrong width or sign would show. 0.1f must
  // stay a float: widened to double it would print as 0.10000000149011612.
  const Case cases[] = {
      {"error", Thrown(Error("wrapped: cause")), "wrapped: cause"},
      {"std::exception", Thrown(std::logic_error("bad state")), "bad state"},
      {"text", Thrown("plain text"), "plain text"},
      {"null text", Thrown(static_cast<const char*>(nullptr)), ""},
      {"std::string", Thrown(std::string("owned text")), "owned text"},
      {"string_view", Thrown(std::string_view("viewed text")), "viewed text"},
      {"true", Thrown(true), "true"},
      {"false", Thrown(false), "false"},
      {"signed char", Thrown(static_cast<signed char>(-128)), "-128"},
      {"unsigned char", Thrown(static_cast<unsigned char>(255)), "255"},
      {"short", Thrown(static_cast<short>(-32768)), "-32768"},
      {"unsigned short", Thrown(static_cast<unsigned short>(65535)), "65535"},
      {"int", Thrown(42), "42"},
      {"unsigned", Thrown(4294967295u), "4294967295"},
      {"long", Thrown(std::numeric_limits<long>::min()), "-9223372036854775808"},
      {"unsigned long", Thrown(18446744073709551615ul), "18446744073709551615"},
      {"long long", Thrown(-1ll), "-1"},
      {"unsigned long long", Thrown(0ull), "0"},
      {"float, shortest that reads back", Thrown(0.1f), "0.1"},
      {"double", Thrown(3.5), "3.5"},
      {"double, shortest that reads back", Thrown(0.1 + 0.2), "0.30000000000000004"},
      {"whole double", Thrown(100.0), "100"},
      {"large double", Thrown(1e21), "1e+21"},
      {"long double", Thrown(2.5L), "2.5"},
      {"char is not a number", Thrown('x'), "unknown fault"},
      {"pointer", Thrown(static_cast<void*>(nullptr)), "unknown fault"},
      {"record", Thrown(std::pair<int, int>(1, 2)), "unknown fault"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorFromException(c.fault).message(), c.want) << c.name;
  }
}

TEST(ErrorFromExceptionTest, KeepsErrorIdentity) {
  const Error sentinel("sentinel");
  // The sentinel is copied on its way through the throw and the catch, so equal text is not enough
  // here.
  EXPECT_TRUE(ErrorFromException(Thrown(sentinel)).SameAs(sentinel));
}

TEST(RunGuardedTest, FaultWhileReportingADifferentKindIsStillContained) {
  LogCapture capture;
  RunGuarded(
      "t", [](const Error&) { throw 5; }, [] { throw "first"; });
  const auto messages = capture.Messages();
  // Entry 0 is the panic itself, entry 1 the failed report. The count is asserted because the next
  // check indexes the second entry.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "[daemon] crash report failed name=t err=5");
}

TEST(RunGuardedTest, StackIsTheThrowersNotTheGuards) {
  LogCapture capture;
  // vector::at throws from inside libstdc++, so the thrower's top frame is
  // there; nothing on the guard's own stack is.
  RunGuarded("t", nullptr, [] { (void)std::vector<int>{}.at(3); });
  const auto messages = capture.Messages();
  ASSERT_EQ(messages.size(), 1u);
  const size_t top = messages[0].find("\nstack:\n#0 ");
  ASSERT_NE(top, std::string::npos) << messages[0];
  // The marker up to "#0" starts with eight characters, "\nstack:\n", so searching from top + 9
  // passes both of its newlines and stops at the end of frame 0. With a single frame, substr
  // clamps to the end of the message.
  const std::string first_frame = messages[0].substr(top, messages[0].find('\n', top + 9) - top);
  EXPECT_NE(first_frame.find("libstdc++"), std::string::npos) << messages[0];
}

TEST(CurrentStackTest, ListsNumberedFrames) {
  const std::string stack = CurrentStack();
  EXPECT_TRUE(stack.starts_with("#0 ")) << stack;
  EXPECT_NE(stack.find("\n#1 "), std::string::npos) << stack;
  // Newlines go between frames, not after the last one.
  EXPECT_NE(stack.back(), '\n');
}

}  // namespace
}  // namespace qm::base
