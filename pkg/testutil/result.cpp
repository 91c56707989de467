/*
 * Holds the untemplated parts of the Result matchers: the wording of expectations and the pointer
 * to where two JSON texts part.
 */
#include "pkg/testutil/result.h"

#include <fmt/format.h>

#include <algorithm>

namespace qm::testutil::detail {

// The texts must differ, since equal ones would be reported as cut short. For {"a":1} against
// {"a":2} the mismatch is at byte 5, and the message quotes "1}" and "2}".
std::string FirstDifference(const std::string& got, const std::string& want) {
  const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  const size_t at = static_cast<size_t>(g - got.begin());
  if (g == got.end()) return fmt::format("which is the expected JSON cut short at byte {}", at);
  if (w == want.end()) return fmt::format("which has more than the expected JSON from byte {}", at);
  // A few bytes from the difference on are enough to find it in the whole text.
  const auto from = [at](const std::string& s) {
    // at lies inside both strings here, because the two returns above took the cases where one
    // ended; substr shortens the 24 near the end.
    return base::Quote(std::string_view(s).substr(at, 24));
  };
  return fmt::format("which first differs at byte {}: {} where {} was expected", at, from(got),
                     from(want));
}

void ResultMatchImpl::DescribeTo(std::ostream* os) const {
  switch (expect_) {
    case Expect::kJson:
      *os << "holds a value whose JSON form is " << text_;
      break;
    case Expect::kError:
      *os << "fails with " << base::Quote(text_);
      break;
    case Expect::kErrorPrefix:
      *os << "fails with an error starting with " << base::Quote(text_);
      break;
  }
}

// GMock prints this text when the matcher is wrapped in Not().
void ResultMatchImpl::DescribeNegationTo(std::ostream* os) const {
  switch (expect_) {
    case Expect::kJson:
      *os << "does not hold a value whose JSON form is " << text_;
      break;
    case Expect::kError:
      *os << "does not fail with " << base::Quote(text_);
      break;
    case Expect::kErrorPrefix:
      *os << "does not fail with an error starting with " << base::Quote(text_);
      break;
  }
}

}  // namespace qm::testutil::detail
