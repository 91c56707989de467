// GMock matchers for base::Result<T>, so a test row states what it expects:
//
//   EXPECT_THAT(ParseDeckEntry(e), HoldsJson(R"({"deck_id":"d1",...})"));
//   EXPECT_THAT(ParseDeckEntry(e), FailsWith("entry is not JSON"));
//   EXPECT_THAT(ParseDeckEntry(e), FailsWithPrefix("request field is not valid JSON: "));
//
// A table keeps one matcher per row: `ResultMatcher<Payload> want;`.
// A failure prints the actual result: the value's JSON form (or gtest's
// printing when the value has none), or the error's message quoted.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/text.h"

namespace qm::testutil {

namespace detail {

// Whether base::json::Encode writes T (the types json.h lists).
template <class T>
struct HasJsonForm
    : std::bool_constant<base::json::detail::Record<T> || std::is_arithmetic_v<T> ||
                         std::is_same_v<T, std::string> ||
                         std::is_same_v<T, base::json::RawJSON> ||
                         std::is_same_v<T, base::json::value>> {};
template <class U, class A>
struct HasJsonForm<std::vector<U, A>> : HasJsonForm<U> {};
template <class U>
struct HasJsonForm<std::optional<U>> : HasJsonForm<U> {};

// The held value as a failure message shows it.
template <class T>
std::string ValueText(const T& value) {
  if constexpr (HasJsonForm<T>::value) {
    return base::json::Encode(value);
  } else {
    return ::testing::PrintToString(value);
  }
}

// "holds <value>" or "fails with "<message>"".
template <class T>
std::string ResultText(const base::Result<T>& result) {
  if (!result.has_value()) return "fails with " + base::Quote(result.error().message());
  if constexpr (std::is_void_v<T>) {
    return "holds no value (success)";
  } else {
    return "holds " + ValueText(*result);
  }
}

// Where got first differs from want, for long JSON texts.
std::string FirstDifference(const std::string& got, const std::string& want);

// HoldsJson's implementation.
class HoldsJsonImpl {
 public:
  explicit HoldsJsonImpl(std::string json) : json_(std::move(json)) {}

  template <class T>
  bool MatchAndExplain(const base::Result<T>& got, ::testing::MatchResultListener* listener) const {
    static_assert(HasJsonForm<T>::value, "HoldsJson needs a value base::json::Encode writes");
    if (!got.has_value()) return false;
    const std::string json = base::json::Encode(*got);
    if (json == json_) return true;
    *listener << FirstDifference(json, json_);
    return false;
  }

  void DescribeTo(std::ostream* os) const;
  void DescribeNegationTo(std::ostream* os) const;

 private:
  std::string json_;
};

// FailsWith's and FailsWithPrefix's implementation.
class FailsWithImpl {
 public:
  FailsWithImpl(std::string text, bool is_prefix) : text_(std::move(text)), is_prefix_(is_prefix) {}

  template <class T>
  bool MatchAndExplain(const base::Result<T>& got, ::testing::MatchResultListener*) const {
    if (got.has_value()) return false;
    const std::string& message = got.error().message();
    return is_prefix_ ? message.starts_with(text_) : message == text_;
  }

  void DescribeTo(std::ostream* os) const;
  void DescribeNegationTo(std::ostream* os) const;

 private:
  std::string text_;
  bool is_prefix_;
};

}  // namespace detail

// A table row's expectation of a Result<T>.
template <class T>
using ResultMatcher = ::testing::Matcher<const base::Result<T>&>;

// Matches a Result holding a value whose base::json::Encode text is exactly json.
inline ::testing::PolymorphicMatcher<detail::HoldsJsonImpl> HoldsJson(std::string json) {
  return ::testing::MakePolymorphicMatcher(detail::HoldsJsonImpl(std::move(json)));
}

// Matches a Result holding an error whose message is exactly message.
inline ::testing::PolymorphicMatcher<detail::FailsWithImpl> FailsWith(std::string message) {
  return ::testing::MakePolymorphicMatcher(detail::FailsWithImpl(std::move(message), false));
}

// Matches a Result holding an error whose message starts with prefix (for
// errors that end in a library's own wording).
inline ::testing::PolymorphicMatcher<detail::FailsWithImpl> FailsWithPrefix(std::string prefix) {
  return ::testing::MakePolymorphicMatcher(detail::FailsWithImpl(std::move(prefix), true));
}

}  // namespace qm::testutil

namespace qm::base {

// gtest prints a Result through this (found by argument-dependent lookup on
// Result's error type) instead of dumping its bytes.
template <class T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  *os << testutil::detail::ResultText(result);
}

}  // namespace qm::base
