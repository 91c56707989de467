/*
 * Runs the parsers and the verifier against fixture files, both as they are and with small edits
 * that each break one rule. The Verify helper chains key parsing, signature parsing and
 * verification, so a table row can expect an error from whichever stage fails first. The edits
 * search for literal text in the fixtures, so fixtures and expectations have to change together.
 */
#include "pkg/platform/minisign.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pkg/base/text.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"

namespace qm::platform {
namespace {

using testutil::FailsWithPrefix;

// Made by testdata/minisign/make_fixtures.sh with the minisign program.
std::string Fixture(const std::string& name) {
  // The path comes from where this source was compiled, so the testdata directory must still be
  // reachable there when the test runs.
  return testutil::ReadFile(std::filesystem::path(__FILE__).parent_path() / "testdata" /
                            "minisign" / name);
}

// Changes the first match only. A missing match fails the test, since an unedited fixture would no
// longer exercise its case; EXPECT is used because ASSERT cannot return from a function with a
// result.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The search resumes after the inserted text, so the "\n" inside a new "\r\n" is not matched
// again: "a\nb\n" is changed at 1, searched from 3 and becomes "a\r\nb\r\n". An empty from would
// loop forever.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

base::Result<void> Verify(const std::string& key_text, const std::string& message,
                          const std::string& sig_text) {
  // The key is parsed first, so its error wins when both texts are bad.
  auto key = ParseMinisignPublicKey(key_text);
  if (!key) return base::Fail(key.error());
  auto sig = ParseMinisignSignature(sig_text);
  if (!sig) return base::Fail(sig.error());
  return VerifyMinisign(*key, message, *sig);
}

TEST(Minisign, ParsesKeyFileAndBareKey) {
  const std::string file = Fixture("a.pub");
  auto from_file = ParseMinisignPublicKey(file);
  ASSERT_TRUE(from_file.has_value()) << from_file.error().message();
  // The file's comment names the id as minisign prints it.
  EXPECT_NE(file.find(MinisignKeyIdHex(from_file->key_id)), std::string::npos) << file;

  const std::string bare(base::TrimSpace(file.substr(file.find('\n') + 1)));
  // Shows the comment line is really gone, so the next parse takes the path without one.
  ASSERT_EQ(bare.size(), 56u);
  auto from_bare = ParseMinisignPublicKey(bare);
  ASSERT_TRUE(from_bare.has_value());
  EXPECT_EQ(from_bare->key, from_file->key);
  EXPECT_EQ(from_bare->key_id, from_file->key_id);
}

TEST(Minisign, Verification) {
  const std::string a = Fixture("a.pub"), b = Fixture("b.pub");
  const std::string message = Fixture("message.txt");
  const std::string ed = Fixture("message.txt.minisig");
  const std::string legacy = Fixture("message.txt.legacy.minisig");
  const std::string by_b = Fixture("message.txt.b.minisig");
  // want: "" when the signature verifies, else the start of the error.
  struct Row {
    const char* name;
    std::string key, message, sig;
    const char* want;
  };
  // The base64 edits work on the first bytes of the signature line: "RUQ" decodes to "ED", "RWQ"
  // to "Ed" and "RUU" to "EE". The third character also holds the top two bits of the key id, and
  // the "h" in "RUQh" holds the next six, so fixtures made with a new key may need other search
  // strings. The comment edits include "release" because "trusted comment: " alone also matches
  // inside the "untrusted comment: " line.
  const Row rows[] = {
      {"prehashed ED", a, message, ed, ""},
      {"legacy Ed", a, message, legacy, ""},
      {"CRLF line endings", a, message, ReplaceAll(ed, "\n", "\r\n"), ""},
      {"tampered file", a, message + "x", ed, "minisign: signature does not match the message"},
      {"tampered file, legacy", a, message + "x", legacy,
       "minisign: signature does not match the message"},
      {"tampered trusted comment", a, message,
       Replace(ed, "trusted comment: release v1.2.3", "trusted comment: release v9.9.9"),
       "minisign: trusted comment signature does not match"},
      {"signed by another key", a, message, by_b, "minisign: signature key id "},
      {"checked with another key", b, message, ed, "minisign: signature key id "},
      // "ED" relabelled "Ed": the prehash signature must not pass as a raw one.
      {"algorithm flipped", a, message, Replace(ed, "RUQ", "RWQ"),
       "minisign: signature does not match the message"},
      {"garbage", a, message, "hello\nworld\n",
       "minisign: signature file has fewer than four lines"},
      {"no untrusted comment", a, message, Replace(ed, "untrusted comment: ", "comment: "),
       "minisign: signature file does not begin with an untrusted comment"},
      {"signature line not base64", a, message, Replace(ed, "RUQh", "R!Qh"),
       "minisign: signature line is not 100 base64 characters"},
      {"no trusted comment", a, message, Replace(ed, "trusted comment: release", "release"),
       "minisign: third line is not a trusted comment"},
      {"global signature cut", a, message, ed.substr(0, ed.size() - 6) + "\n",
       "minisign: global signature line is not 88 base64 characters"},
      {"unknown algorithm", a, message, Replace(ed, "RUQ", "RUU"),
       "minisign: signature algorithm is neither ED nor Ed"},
      {"key not base64", "not a key", message, ed,
       "minisign: public key is not 56 base64 characters"},
      {"empty key", "", message, ed, "minisign: public key is not 56 base64 characters"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = Verify(r.key, r.message, r.sig);
    if (*r.want == '\0') {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      // Only the start is compared, as the key id errors go on with ids that depend on the
      // fixtures.
      EXPECT_THAT(got, FailsWithPrefix(r.want));
    }
  }
}

TEST(Minisign, ParsedAlgorithmAndComment) {
  auto ed = ParseMinisignSignature(Fixture("message.txt.minisig"));
  auto legacy = ParseMinisignSignature(Fixture("message.txt.legacy.minisig"));
  // Stops here on a parse failure, since the lines below dereference both results.
  ASSERT_TRUE(ed.has_value() && legacy.has_value());
  EXPECT_TRUE(ed->prehashed);
  EXPECT_FALSE(legacy->prehashed);
  EXPECT_EQ(ed->trusted_comment, "release v1.2.3");
  EXPECT_EQ(legacy->trusted_comment, "legacy release v1.2.3");
}

}  // namespace
}  // namespace qm::platform
