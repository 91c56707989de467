// Checksum, signature, downgrade, clean-up and trust-anchor checks: everything
// of updatecheck that needs no network.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/text.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/updatecheck/updatecheck.h"
#include "services/daemon/internal/updatecheck/updatecheck_detail.h"

namespace qm::updatecheck {
namespace {

namespace fs = std::filesystem;
using testutil::FailsWith;
using testutil::FailsWithPrefix;

// Made by testdata/make_fixtures.sh with the minisign program.
fs::path Fixture(const std::string& name) {
  return fs::path(__FILE__).parent_path() / "testdata" / name;
}
// The key proper stands on the second line of a.pub, so the first line is cut off and the rest
// trimmed. Without a line feed find gives npos, npos + 1 wraps to 0, and the whole text is kept.
std::string FixtureKey() {
  const std::string file = testutil::ReadFile(Fixture("a.pub"));
  return std::string(base::TrimSpace(file.substr(file.find('\n') + 1)));
}

// The SHA-256 of testdata/installer.exe in lower-case hex. The passing rows below are built from
// it, so it must change together with that fixture.
const std::string kInstallerDigest =
    "434deee203a4889cc6c97f8d28bfc6f236538573a2335553b2d71f51b41f7721";

TEST(VerifyChecksum, SumsFileCases) {
  testutil::TempDir tmp;
  const std::string installer = Fixture("installer.exe").string();
  const std::string other_digest(64, 'a');
  auto upper = kInstallerDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string not_found = "checksum: \"installer.exe\" not found in SHA256SUMS";
  // The "got" digest is the same in each row because the installer stays untouched; "want" repeats
  // the digest as the sums file spells it, so the upper-case row expects upper case.
  auto mismatch = [](const std::string& want) {
    return "checksum mismatch for \"installer.exe\": got " + kInstallerDigest + ", want " + want;
  };
  struct Row {
    const char* name;
    std::string sums;
    std::string want;  // "" when the check passes
  };
  // Two rows depend on their exact bytes. The 70000-character line stands before a matching one,
  // so not_found proves that the scan stopped there. The garbage text is given its length, 7,
  // because it begins with a NUL: built from the bare literal it would be empty and only repeat
  // the empty-file row.
  const Row rows[] = {
      {"the fixture: asset on the third line, a binary-mode line before it",
       testutil::ReadFile(Fixture("SHA256SUMS")), ""},
      {"CRLF line endings",
       other_digest + "  notes.txt\r\n" + kInstallerDigest + "  installer.exe\r\n", ""},
      {"surrounding white space is trimmed", " " + kInstallerDigest + "    installer.exe \n", ""},
      {"no final line feed", kInstallerDigest + "  installer.exe", ""},
      {"the first matching line wins",
       other_digest + "  installer.exe\n" + kInstallerDigest + "  installer.exe\n",
       mismatch(other_digest)},
      {"upper-case digest does not match", upper + "  installer.exe\n", mismatch(upper)},
      {"binary-mode line only", kInstallerDigest + " *installer.exe\n", not_found},
      {"missing entry", other_digest + "  setup.exe\n", not_found},
      {"a name that only contains the asset", kInstallerDigest + "  old-installer.exe\n",
       not_found},
      {"empty digest", "  installer.exe\n", not_found},
      {"empty file", "", not_found},
      {"an over-long line ends the scan",
       std::string(70000, 'x') + "\n" + kInstallerDigest + "  installer.exe\n", not_found},
      {"garbage", std::string("\0\xff\n  \n\n", 7), not_found},
  };
  const Downloader dl = NewDownloader({});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string sums = (tmp / "SHA256SUMS").string();
    testutil::WriteFile(sums, r.sums);
    auto got = dl.VerifyChecksum(installer, "installer.exe", sums);
    if (r.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      EXPECT_THAT(got, FailsWith(r.want));
    }
  }
  EXPECT_THAT(dl.VerifyChecksum(installer, "installer.exe", (tmp / "none").string()),
              FailsWithPrefix("read SHA256SUMS: open "));
  // The sums file here is the good fixture, so the lookup cannot be what fails and the error must
  // come from reading the installer.
  EXPECT_THAT(
      dl.VerifyChecksum((tmp / "none").string(), "installer.exe", Fixture("SHA256SUMS").string()),
      FailsWithPrefix("read installer for checksum: open "));
}

// Each failing row spoils one thing while the key stays the same. A file that cannot be read must
// be told apart from a signature that does not verify.
TEST(VerifyMinisignature, Signatures) {
  testutil::TempDir tmp;
  const std::string key = FixtureKey();
  const std::string sums = Fixture("SHA256SUMS").string();
  const std::string tampered_sums = (tmp / "tampered").string();
  // One extra line feed leaves the entries of the sums file as they were but changes the signed
  // bytes, which must be enough to fail.
  testutil::WriteFile(tampered_sums, testutil::ReadFile(sums) + "\n");
  std::string comment = testutil::ReadFile(Fixture("SHA256SUMS.minisig"));
  // 23 is the length of "trusted comment: v1.2.0": 17 characters up to the version and 6 for it.
  // If the fixture's version changes, find gives npos and replace throws std::out_of_range.
  comment.replace(comment.find("trusted comment: v1.2.0"), 23, "trusted comment: v9.9.9");
  const std::string tampered_comment = (tmp / "comment.minisig").string();
  testutil::WriteFile(tampered_comment, comment);
  const std::string garbage = (tmp / "garbage.minisig").string();
  testutil::WriteFile(garbage, "untrusted comment: x\nnot base64\n");
  // The rows keep only c_str() pointers into this string, so it must stay alive and unchanged
  // until the loop is done.
  const std::string invalid = "signature verification failed: SHA256SUMS signature is invalid";
  struct Row {
    const char* name;
    std::string sums, sig;
    const char* want;  // "" when it verifies
  };
  const Row rows[] = {
      {"prehashed ED", sums, Fixture("SHA256SUMS.minisig"), ""},
      {"legacy Ed", sums, Fixture("SHA256SUMS.legacy.minisig"), ""},
      {"signed by another key", sums, Fixture("SHA256SUMS.b.minisig"), invalid.c_str()},
      {"tampered sums file", tampered_sums, Fixture("SHA256SUMS.minisig"), invalid.c_str()},
      {"tampered trusted comment", sums, tampered_comment, invalid.c_str()},
      {"garbage signature file", sums, garbage, invalid.c_str()},
      {"missing signature file", sums, (tmp / "none").string(), "read signature file: open "},
      {"missing sums file", (tmp / "none").string(), Fixture("SHA256SUMS.minisig"),
       "read sums file for signature verification: open "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = VerifyMinisignature(r.sums, r.sig, key);
    if (*r.want == '\0') {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      EXPECT_THAT(got, FailsWithPrefix(r.want));
    }
  }
  EXPECT_THAT(VerifyMinisignature(sums, Fixture("SHA256SUMS.minisig"), "not a key"),
              FailsWithPrefix("parse embedded public key: minisign: "));
}

// The error begins with the step that failed, "trust anchor: " or "checksum: ", and the cases
// below use this to prove the order of the steps.
TEST(VerifyBoth, SignatureFirstThenChecksum) {
  testutil::TempDir tmp;
  const Downloader dl = NewDownloader({});
  const std::string key = FixtureKey();
  const std::string installer = Fixture("installer.exe").string();
  const std::string sums = Fixture("SHA256SUMS").string();
  const std::string sig = Fixture("SHA256SUMS.minisig").string();

  EXPECT_TRUE(VerifyBoth(dl, installer, "installer.exe", sums, sig, key).has_value());

  // Another key's signature fails before the installer is read: a missing
  // installer would otherwise be reported.
  EXPECT_THAT(VerifyBoth(dl, (tmp / "none").string(), "installer.exe", sums,
                         Fixture("SHA256SUMS.b.minisig").string(), key),
              FailsWith("trust anchor: signature verification failed: SHA256SUMS signature is "
                        "invalid"));

  const std::string tampered = (tmp / "installer.exe").string();
  // The four added bytes change the digest while the sums file, its signature and the asset name
  // stay good, so the signature step passes and the checksum step must fail.
  testutil::WriteFile(tampered, testutil::ReadFile(installer) + "evil");
  EXPECT_THAT(VerifyBoth(dl, tampered, "installer.exe", sums, sig, key),
              FailsWithPrefix("checksum: checksum mismatch for \"installer.exe\": got "));
  // A download renamed "installer" has no line in the sums file.
  EXPECT_THAT(VerifyBoth(dl, installer, "installer", sums, sig, key),
              FailsWith("checksum: checksum: \"installer\" not found in SHA256SUMS"));
}

TEST(CheckDowngrade, OnlyStrictlyNewerPasses) {
  const Downloader dl = NewDownloader({});
  struct Row {
    const char* current;
    const char* latest;
    bool pass;
  };
  // "1.2" is read as 1.2.0, which equals v1.2.0 and is blocked. 1.10.0 beats 1.2.0 because the
  // parts compare as numbers, a release beats its own prerelease, and build metadata makes nothing
  // newer. An unreadable current version lets 0.0.1 pass, while an unreadable latest one is
  // blocked.
  const Row rows[] = {
      {"0.7.0", "0.7.1", true},          {"0.7.0", "v0.7.0", false}, {"v1.2.0", "1.2", false},
      {"1.2.0", "1.10.0", true},         {"1.2.0", "1.1.9", false},  {"1.2.0-rc.1", "1.2.0", true},
      {"1.2.0", "1.2.0-rc.2", false},    {"garbage", "0.0.1", true}, {"1.0.0", "garbage", false},
      {"1.0.0", "1.0.0+build.7", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.current) + " -> " + r.latest);
    auto got = dl.CheckDowngrade(r.current, r.latest);
    if (r.pass) {
      EXPECT_TRUE(got.has_value());
    } else {
      EXPECT_THAT(got, FailsWith(fmt::format("downgrade blocked: latest {} is not newer than "
                                             "current {}",
                                             r.latest, r.current)));
    }
  }
}

// Splits the nanosecond count for timespec: 1'500'000'000 becomes 1 s and 500'000'000 ns. A time
// before 1970 does not fit, as its remainder would be negative. A failed ASSERT leaves only this
// helper, not the calling test.
void SetModTime(const fs::path& p, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns.count() / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns.count() % 1'000'000'000;
  // AT_SYMLINK_NOFOLLOW dates the link itself; without it, ageing old_link would date the folder
  // it points to and leave the link fresh.
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// In dir only old_dir is a real folder with the prefix and past the age. The other entries each
// lack one of these, so a dropped condition shows up as a missing entry. Ages count from the fake
// clock, not from real time.
TEST(CleanStaleTempDirs, RemovesOldFoldersOnlyAndNeverFollowsLinks) {
  testutil::TempDir tmp;
  base::FakeClock clock;
  const auto now = clock.Now();
  const fs::path dir = tmp / "tmp";
  fs::create_directories(dir);
  // Something precious outside, reached only through links.
  const fs::path precious = tmp / "precious";
  fs::create_directories(precious / "inner");
  testutil::WriteFile(precious / "keep.txt", "keep");

  const fs::path old_dir = dir / "quivermoss-update-old";
  fs::create_directories(old_dir / "sub");
  testutil::WriteFile(old_dir / "sub" / "setup.exe", "x");
  // Removing old_dir must delete this link without entering it; keep.txt behind it shows whether
  // that held.
  fs::create_directory_symlink(precious, old_dir / "link-inside");
  const fs::path fresh = dir / "quivermoss-update-fresh";
  fs::create_directories(fresh);
  const fs::path old_file = dir / "quivermoss-update-file";
  testutil::WriteFile(old_file, "x");
  const fs::path other = dir / "other-old";
  fs::create_directories(other);
  // If it were followed, this link would look like an old folder with the right prefix.
  const fs::path old_link = dir / "quivermoss-update-link";
  fs::create_directory_symlink(precious / "inner", old_link);

  // Times are set only after everything is created, because adding an entry to a folder renews its
  // modification time.
  for (const auto& p : {old_dir / "sub", old_dir, old_file, other, old_link}) {
    SetModTime(p, now - std::chrono::hours(2));
  }
  SetModTime(precious / "inner", now - std::chrono::hours(2));
  // The test relies on kStaleTempDirAge lying between 10 minutes and 2 hours.
  SetModTime(fresh, now - std::chrono::minutes(10));

  CleanStaleTempDirs(dir.string(), kTempDirPrefix, kStaleTempDirAge, clock);

  EXPECT_FALSE(fs::exists(fs::symlink_status(old_dir)));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_symlink(old_link));
  EXPECT_TRUE(fs::exists(precious / "inner"));
  EXPECT_EQ(testutil::ReadFile(precious / "keep.txt"), "keep");

  // A folder that cannot be listed is left quietly.
  CleanStaleTempDirs((tmp / "missing").string(), kTempDirPrefix, kStaleTempDirAge, clock);
}

TEST(TrustAnchor, PlaceholderBadAndGoodKeys) {
  struct Row {
    std::string key;
    const char* want;  // "" when the check passes
  };
  const Row rows[] = {
      {std::string(kPlaceholderPublicKey),
       "minisign key not provisioned — seamless update disabled (build pipeline must inject real "
       "key via -ldflags)"},
      {"not a key", "embedded public key is not a valid minisign public key: minisign: "},
      {FixtureKey(), ""},
  };
  for (const Row& r : rows) {
    auto got = CheckTrustAnchor(r.key);
    if (*r.want == '\0') {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      EXPECT_THAT(got, FailsWithPrefix(r.want));
    }
  }
  auto not_provisioned = AssertKeyProvisioned(kPlaceholderPublicKey);
  ASSERT_FALSE(not_provisioned.has_value());
  EXPECT_TRUE(base::Is(not_provisioned.error(), ErrKeyNotProvisioned));
  EXPECT_TRUE(AssertKeyProvisioned(FixtureKey()).has_value());
  // With the placeholder nothing verifies, whatever the files.
  EXPECT_THAT(
      VerifyMinisignature(Fixture("SHA256SUMS").string(), Fixture("SHA256SUMS.minisig").string(),
                          std::string(kPlaceholderPublicKey)),
      FailsWithPrefix("parse embedded public key: "));
  // This build's own key, as the build settings give it.
  EXPECT_EQ(AssertKeyProvisioned().has_value(), EmbeddedPublicKey != kPlaceholderPublicKey);
}

// Both URLs are filled in, so the empty answer comes from the platform and not from missing data.
TEST(Installer, LinuxHasNoInstallerKind) {
  VersionResponse v;
  v.windows_installer_url = "https://dl.example.com/setup.exe";
  v.macos_installer_url = "https://dl.example.com/setup.pkg";
  EXPECT_EQ(SelectInstallerURL(v), "");
  auto launched = LaunchInstallerFunc("/tmp/setup.exe", "");
  ASSERT_FALSE(launched.has_value());
  EXPECT_TRUE(base::Is(launched.error(), ErrInstallerUnsupported));
}

TEST(DownloadFileName, LastPathElementOrInstaller) {
  struct Row {
    const char* path;
    const char* want;
  };
  // The path is split before it is decoded: "/a/..%2fetc%2fpasswd" has the last element
  // "..%2fetc%2fpasswd", which decodes to "../etc/passwd" and falls back to "installer" because of
  // its "/". Decoding first would give "passwd". The "%2e%2e" row likewise shows that ".." is
  // looked for after decoding.
  const Row rows[] = {
      {"/releases/v1.2.0/setup.exe", "setup.exe"},
      {"/releases/setup.exe/", "setup.exe"},  // trailing slashes ignored
      {"/releases/quivermoss%20setup.exe", "quivermoss setup.exe"},
      {"", "installer"},
      {"/", "installer"},
      {"///", "installer"},
      {"/a/.", "installer"},
      {"/a/..", "installer"},
      {"/a/%2e%2e", "installer"},
      {"/a/..%2fetc%2fpasswd", "installer"},
      {"/a/..%5cwin.ini", "installer"},
      {"/a/C:setup.exe", "installer"},
      {"/a/setup%00.exe", "installer"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(detail::DownloadFileName(r.path), r.want) << r.path;
  }
}

}  // namespace
}  // namespace qm::updatecheck
