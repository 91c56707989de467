/*
 * Exercises wrapping, joining and searching of errors. The tests build small trees out of Wrap,
 * Join and typed details, then check the message text, that identity follows the origin rather
 * than the text, and which detail a search returns. Two file-level sentinels with equal text serve
 * to tell identity from text.
 */
#include "pkg/base/error.h"

#include <gtest/gtest.h>

namespace qm::base {
namespace {

const Error ErrSentinel("sentinel");
const Error ErrOther("sentinel");  // same text, different identity

struct HttpStatus {
  int code;
};

TEST(ErrorTest, WrapPrefixesMessageAndKeepsCause) {
  const Error cause("permission denied");
  const Error wrapped = Wrap(cause, "config: rename to \"/x\"");
  EXPECT_EQ(wrapped.message(), "config: rename to \"/x\": permission denied");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_TRUE(wrapped.cause()->SameAs(cause));
  EXPECT_EQ(cause.cause(), nullptr);

  const Error twice = Wrapf(wrapped, "load {}", 2);
  EXPECT_EQ(twice.message(), "load 2: config: rename to \"/x\": permission denied");
  EXPECT_EQ(fmt::format("err={}", twice), "err=" + twice.message());
}

TEST(ErrorTest, IsFindsTargetThroughWrapsAndJoinsAtDepth) {
  const Error deep = Wrap(Wrap(ErrSentinel, "inner"), "middle");
  // The sentinel sits in the second element of both joins, so Is must go past a branch that fails
  // before it finds the match.
  const Error joined = Join({Error("first"), Wrap(Join({Error("a"), deep}), "nested")});
  const Error top = Wrap(joined, "top");

  EXPECT_TRUE(Is(ErrSentinel, ErrSentinel));
  EXPECT_TRUE(Is(deep, ErrSentinel));
  EXPECT_TRUE(Is(joined, ErrSentinel));
  EXPECT_TRUE(Is(top, ErrSentinel));
  EXPECT_TRUE(Is(top, joined));
  EXPECT_FALSE(Is(top, ErrOther)) << "equal text is not identity";
  EXPECT_FALSE(Is(ErrSentinel, top)) << "a cause does not contain its wrapper";
  EXPECT_FALSE(Is(Error("sentinel"), ErrSentinel));
}

TEST(ErrorTest, SentinelIdentitySurvivesCopiesAndResults) {
  Error copy = ErrSentinel;
  EXPECT_TRUE(copy.SameAs(ErrSentinel));
  const Error moved = std::move(copy);
  EXPECT_TRUE(Is(moved, ErrSentinel));

  // The unexpected<Error> from Fail converts to Result through the constructors Result inherits
  // from std::expected.
  auto fails = []() -> Result<int> { return Fail(ErrSentinel); };
  const Result<int> r = fails();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrSentinel));
  EXPECT_TRUE(Is(Wrap(r.error(), "step"), ErrSentinel));
}

TEST(ErrorTest, AsFindsNearestDetailAlongCausesAndJoins) {
  const Error with_status = Error::WithDetail("http 503", HttpStatus{503});
  const Error wrapped = Wrap(Wrap(with_status, "send"), "batch");
  ASSERT_NE(wrapped.As<HttpStatus>(), nullptr);
  EXPECT_EQ(wrapped.As<HttpStatus>()->code, 503);
  EXPECT_EQ(wrapped.As<int>(), nullptr) << "a detail of another type is not found";

  // The outer error is checked before its cause, so 429 is returned and the 503 three causes
  // further down is not reached.
  const Error outer = WrapWithDetail(wrapped, "retry", HttpStatus{429});
  EXPECT_EQ(outer.As<HttpStatus>()->code, 429) << "the nearest detail wins";

  const Error joined = Join({Error("plain"), with_status});
  ASSERT_NE(joined.As<HttpStatus>(), nullptr);
  EXPECT_EQ(joined.As<HttpStatus>()->code, 503);
  EXPECT_EQ(Error("none").As<HttpStatus>(), nullptr);
}

TEST(ErrorTest, JoinSeparatesMessagesWithLineFeeds) {
  // A separator goes only before the second and later messages, so a join of one reads like the
  // error itself.
  EXPECT_EQ(Join({Error("one")}).message(), "one");
  const Error joined = Join({Error("one"), Error("two"), Wrap(Error("c"), "three")});
  EXPECT_EQ(joined.message(), "one\ntwo\nthree: c");
  ASSERT_EQ(joined.joined().size(), 3u);
  EXPECT_EQ(joined.joined()[1].message(), "two");
  // Join leaves cause empty and fills only joined, which is why a search has to follow both.
  EXPECT_EQ(joined.cause(), nullptr);
  // The prefix is put once before the whole text, not before each line.
  EXPECT_EQ(Wrap(joined, "save").message(), "save: one\ntwo\nthree: c");
}

TEST(ErrorTest, ErrorfFormats) {
  EXPECT_EQ(Errorf("parse {} at {}", "x", 3).message(), "parse x at 3");
}

}  // namespace
}  // namespace qm::base
