// GMock matchers for base::Result<T>, so a test row states what it expects:
//
//   EXPECT_THAT(ParseDeckEntry(e), HoldsJson(R"({"deck_id":"d1",...})"));
//   EXPECT_THAT(ParseDeckEntry(e), FailsWith("entry is not JSON"));
//   EXPECT_THAT(ParseDeckEntry(e), FailsWithPrefix("request field is not valid JSON: "));
//
// A table keeps one per row (`ResultMatch want;`), whatever the row expects.
// A failure prints the actual result: the value's JSON form (or gtest's
// printing when the value has none), or the error's message quoted.
#pragma once

#include <gmock/gmock.h>

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/text.h"

namespace qm::testutil {

namespace detail {

// Whether base::json::Encode writes T (the types json.h lists).
template <class T>
    struct HasJsonForm : std::bool_constant < requires {
  T::JsonFields();
} || (std::is_arithmetic_v<T> && !std::is_same_v<T, char>) || std::is_same_v<T, std::string> ||
    std::is_same_v<T, base::json::RawJSON> || std::is_same_v < T,
    base::json::value >> {};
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

enum class Expect { kJson, kError, kErrorPrefix };

// The one implementation behind HoldsJson, FailsWith and FailsWithPrefix, so
// rows of one table can mix them.
class ResultMatchImpl {
 public:
  ResultMatchImpl(Expect expect, std::string text) : expect_(expect), text_(std::move(text)) {}

  template <class T>
  bool MatchAndExplain(const base::Result<T>& got, ::testing::MatchResultListener* listener) const {
    if (expect_ != Expect::kJson) {
      if (got.has_value()) return false;
      const std::string& message = got.error().message();
      return expect_ == Expect::kError ? message == text_ : message.starts_with(text_);
    }
    if constexpr (std::is_void_v<T>) {
      return false;
    } else if constexpr (!HasJsonForm<T>::value) {
      *listener << "whose value has no JSON form";
      return false;
    } else {
      if (!got.has_value()) return false;
      const std::string json = base::json::Encode(*got);
      if (json == text_) return true;
      *listener << FirstDifference(json, text_);
      return false;
    }
  }

  void DescribeTo(std::ostream* os) const;
  void DescribeNegationTo(std::ostream* os) const;

 private:
  Expect expect_;
  std::string text_;
};

}  // namespace detail

// What HoldsJson, FailsWith and FailsWithPrefix return: a matcher of any
// base::Result<T>, and the type of a table row's expectation.
using ResultMatch = ::testing::PolymorphicMatcher<detail::ResultMatchImpl>;

// Matches a Result holding a value whose base::json::Encode text is exactly
// json (a disengaged optional is "null").
inline ResultMatch HoldsJson(std::string json) {
  return ::testing::MakePolymorphicMatcher(
      detail::ResultMatchImpl(detail::Expect::kJson, std::move(json)));
}

// Matches a Result holding an error whose message is exactly message.
inline ResultMatch FailsWith(std::string message) {
  return ::testing::MakePolymorphicMatcher(
      detail::ResultMatchImpl(detail::Expect::kError, std::move(message)));
}

// Matches a Result holding an error whose message starts with prefix (for
// errors that end in a library's own wording).
inline ResultMatch FailsWithPrefix(std::string prefix) {
  return ::testing::MakePolymorphicMatcher(
      detail::ResultMatchImpl(detail::Expect::kErrorPrefix, std::move(prefix)));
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
