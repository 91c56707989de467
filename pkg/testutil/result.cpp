#include "pkg/testutil/result.h"

#include <algorithm>

#include <fmt/format.h>

namespace qm::testutil::detail {

std::string FirstDifference(const std::string& got, const std::string& want) {
  const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  const size_t at = static_cast<size_t>(g - got.begin());
  if (g == got.end()) return fmt::format("which is the expected JSON cut short at byte {}", at);
  if (w == want.end()) return fmt::format("which has more than the expected JSON from byte {}", at);
  // A few bytes from the difference on are enough to find it in the whole text.
  const auto from = [at](const std::string& s) {
    return base::Quote(std::string_view(s).substr(at, 24));
  };
  return fmt::format("which first differs at byte {}: {} where {} was expected", at, from(got),
                     from(want));
}

void HoldsJsonImpl::DescribeTo(std::ostream* os) const {
  *os << "holds a value whose JSON form is " << json_;
}

void HoldsJsonImpl::DescribeNegationTo(std::ostream* os) const {
  *os << "does not hold a value whose JSON form is " << json_;
}

void FailsWithImpl::DescribeTo(std::ostream* os) const {
  *os << (is_prefix_ ? "fails with an error starting with " : "fails with ") << base::Quote(text_);
}

void FailsWithImpl::DescribeNegationTo(std::ostream* os) const {
  *os << (is_prefix_ ? "does not fail with an error starting with " : "does not fail with ")
      << base::Quote(text_);
}

}  // namespace qm::testutil::detail
