/*
 * Checks digests against known values, and random output by length, shape and uniqueness, since
 * its content cannot be predicted.
 */
#include "pkg/base/crypto.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <thread>

namespace qm::base {
namespace {

TEST(Sha256HexTest, MatchesKnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("The quick brown fox jumps over the lazy dog"),
            "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
  EXPECT_EQ(Sha256Hex(std::string("a\0b", 3)),  // an embedded NUL is data, not the end
            "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

TEST(RandomBytesTest, GivesTheLengthAskedAndDiffersBetweenCalls) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  // Two equal 32-byte draws have a chance of 1 in 2^256, so a match means broken randomness.
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
}

TEST(NewUUIDv4Test, HasVersionAndVariantBitsAndIsUnique) {
  const RE2 shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::set<char> variants;
  for (int k = 0; k < 2000; ++k) {
    const std::string id = NewUUIDv4();
    ASSERT_TRUE(RE2::FullMatch(id, shape)) << id;
    // Index 19 is the first digit of the fourth group: 8 + 4 + 4 digits and three hyphens precede
    // it.
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(variants.size(), 4u) << "all four variant digits occur";
}

TEST(NewUUIDv4Test, IsSafeFromManyThreadsAtFirstUse) {
  std::vector<std::jthread> threads;
  // Sized up front, so each thread writes its own element and nothing is reallocated.
  std::vector<std::string> ids(8);
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { ids[t] = NewUUIDv4(); });
  // Destroying a jthread joins it, so the ids are complete before they are read.
  threads.clear();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 8u);
}

}  // namespace
}  // namespace qm::base
