#include "pkg/base/guard.h"

#include <stdexcept>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/log.h"

namespace qm::base {
namespace {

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
  const Case cases[] = {
      {"error", Thrown(Error("wrapped: cause")), "wrapped: cause"},
      {"std::exception", Thrown(std::logic_error("bad state")), "bad state"},
      {"text", Thrown("plain text"), "plain text"},
      {"null text", Thrown(static_cast<const char*>(nullptr)), ""},
      {"std::string", Thrown(std::string("owned text")), "owned text"},
      {"string_view", Thrown(std::string_view("viewed text")), "viewed text"},
      {"int", Thrown(7), "unknown fault"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorFromException(c.fault).message(), c.want) << c.name;
  }
}

TEST(ErrorFromExceptionTest, KeepsErrorIdentity) {
  const Error sentinel("sentinel");
  EXPECT_TRUE(ErrorFromException(Thrown(sentinel)).SameAs(sentinel));
}

TEST(RunGuardedTest, FaultWhileReportingADifferentKindIsStillContained) {
  LogCapture capture;
  RunGuarded("t", [](const Error&) { throw 5; }, [] { throw "first"; });
  const auto messages = capture.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "[daemon] crash report failed name=t err=unknown fault");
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
  const std::string first_frame = messages[0].substr(top, messages[0].find('\n', top + 9) - top);
  EXPECT_NE(first_frame.find("libstdc++"), std::string::npos) << messages[0];
}

TEST(CurrentStackTest, ListsNumberedFrames) {
  const std::string stack = CurrentStack();
  EXPECT_TRUE(stack.starts_with("#0 ")) << stack;
  EXPECT_NE(stack.find("\n#1 "), std::string::npos) << stack;
  EXPECT_NE(stack.back(), '\n');
}

}  // namespace
}  // namespace qm::base
