// Downloads against a fake download host: redirects followed by hand and
// checked hop by hop, file names, modes, and nothing left behind on failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/platform/http_client.h"
#include "pkg/platform/url.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/scripted_http.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/updatecheck/updatecheck.h"
#include "services/daemon/internal/updatecheck/updatecheck_detail.h"

namespace qm::updatecheck {
namespace {

namespace fs = std::filesystem;
using testutil::FailsWith;
using testutil::FailsWithPrefix;

// FakeDownloadHost answers every path without a special rule with these exact bytes, so a row only
// passes if the stored file holds them and nothing more.
const std::string kPayload = "MZ installer bytes\n";

// Paths: /hop/<n> redirects n times (to /hop/<n-1>, /hop/1 to /releases/setup.exe);
// /loop redirects to itself; /other-host redirects to "localhost" (outside
// the allow-list); /missing answers 404; anything else answers the payload.
class FakeDownloadHost {
 public:
  FakeDownloadHost() {
    // One request per connection: a kept-alive one would hold Stop for seconds.
    fake_.server().set_keep_alive_max_count(1);
    // A single catch-all route picks the answer from the path. The lambda keeps this, so the
    // object must stay where it is while the server runs.
    fake_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string& p = req.path;
      if (p.starts_with("/hop/")) {
        const int n = std::stoi(p.substr(5));
        // /hop/3 leads to /hop/2, then /hop/1, then /releases/setup.exe: three redirects, four
        // requests.
        Redirect(res, n <= 1 ? "/releases/setup.exe" : "/hop/" + std::to_string(n - 1));
      } else if (p == "/loop") {
        Redirect(res, "/loop");
      } else if (p == "/other-host") {
        // This is the same server and port under another name, so a refusal can only come from the
        // allow-list, and a redirect followed by mistake would show in the request count.
        Redirect(res, "http://localhost:" + std::to_string(fake_.port()) + "/releases/setup.exe");
      } else if (p == "/relative") {
        // There is no leading slash, so the target has to be resolved against the current address:
        // from /relative it becomes /releases/setup.exe.
        Redirect(res, "releases/setup.exe");
      } else if (p == "/no-location") {
        res.status = 302;
      } else if (p == "/missing") {
        res.status = 404;
        res.set_content("not here", "text/plain");
      } else {
        res.set_content(kPayload, "application/octet-stream");
      }
    });
    fake_.Start();
  }
  std::string URL(const std::string& path) const { return fake_.URL(path); }
  int Requests() const { return fake_.RequestCount(); }
  // The allow-list entry carries no port, so it matches the host name whatever port the fake
  // server got.
  DownloaderConfig Config() const {
    return {.allowed_hosts = {"127.0.0.1"}, .allow_http_for_testing = true};
  }

 private:
  // The body is deliberately not empty: if the downloader kept bytes from a redirect, the
  // comparison with kPayload would fail.
  static void Redirect(httplib::Response& res, const std::string& to) {
    res.status = 302;
    res.set_header("Location", to);
    res.set_content("a redirect's own body", "text/plain");
  }
  testutil::FakeHttpServer fake_;
};

// The order of directory_iterator is unspecified, so callers use only the number of names. It
// throws when dir is missing.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Uses lstat, so a symbolic link would be reported as itself and not as its target. The mask keeps
// the permission bits plus setuid, setgid and sticky.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(DownloadToTempDir, Successes) {
  FakeDownloadHost host;
  const Downloader dl = NewDownloader(host.Config());
  struct Row {
    const char* path;
    const char* want_name;
  };
  // The encoded rows have only one raw last element; decoding turns "..%2f..%2fevil.exe" into
  // "../../evil.exe", whose slashes trigger the fallback name. The backslash and colon rows reach
  // the same fallback.
  const Row rows[] = {
      {"/releases/setup.exe", "setup.exe"},
      {"/releases/setup.exe/", "setup.exe"},
      {"", "installer"},
      {"/", "installer"},
      {"/releases/..%2f..%2fevil.exe", "installer"},  // never outside the folder
      {"/releases/a%5c..%5cevil.exe", "installer"},
      {"/releases/C:evil.exe", "installer"},
      {"/hop/10", "10"},  // ten redirects are followed; the name is the source's
      {"/relative", "relative"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    testutil::TempDir parent;
    auto got = dl.DownloadToTempDir(host.URL(r.path), parent.path().string());
    // An ASSERT is needed because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const fs::path file = *got;
    EXPECT_EQ(file.filename().string(), r.want_name);
    // The layout is parent/quivermoss-update-XXXXXX/file, hence two steps up.
    EXPECT_EQ(file.parent_path().parent_path(), parent.path());
    EXPECT_TRUE(file.parent_path().filename().string().starts_with("quivermoss-update-"));
    EXPECT_EQ(Mode(file.parent_path()), 0700u);
    EXPECT_EQ(Mode(file), 0600u);
    EXPECT_EQ(testutil::ReadFile(file), kPayload);  // no redirect body mixed in
    EXPECT_EQ(Entries(file.parent_path()).size(), 1u);
  }
}

TEST(DownloadToTempDir, FailuresLeaveNothingBehind) {
  FakeDownloadHost host;
  // Differs from the host's own config only in the flag, so the "http refused" row isolates the
  // scheme test.
  DownloaderConfig https_only = host.Config();
  https_only.allow_http_for_testing = false;
  struct Row {
    const char* name;
    DownloaderConfig config;
    std::string source;
    std::string want;  // a trailing "*" matches any rest
    // Zero shows that the source was refused before any request was sent; 11 is the first request
    // plus ten followed redirects.
    int requests;      // that reached the host
  };
  // /hop/11 needs eleven redirects: the requests run from /hop/11 down to /hop/1, and the answer
  // to the eleventh is the redirect that is refused. /hop/10 in the test above needs one fewer and
  // succeeds.
  const Row rows[] = {
      {"eleven redirects", host.Config(), host.URL("/hop/11"),
       "download failed: stopped after 10 redirects", 11},
      {"redirect loop", host.Config(), host.URL("/loop"),
       "download failed: stopped after 10 redirects", 11},
      {"redirect to another host", host.Config(), host.URL("/other-host"),
       "download failed: redirect rejected: host \"localhost\" is not in allow-list", 1},
      {"http refused", https_only, host.URL("/releases/setup.exe"),
       "redirect rejected: scheme \"http\" is not https", 0},
      {"host outside the allow-list",
       {.allowed_hosts = {"dl.example.com"}, .allow_http_for_testing = true},
       host.URL("/releases/setup.exe"),
       "redirect rejected: host \"127.0.0.1\" is not in allow-list",
       0},
      {"404", host.Config(), host.URL("/missing"), "download returned HTTP 404", 1},
      {"302 without Location", host.Config(), host.URL("/no-location"),
       "download returned HTTP 302", 1},
      {"not a URL", host.Config(), "::nonsense", "parse source URL: url: *", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testutil::TempDir parent;
    // One host serves all rows and its counter keeps growing, so each row is judged by the
    // difference.
    const int before = host.Requests();
    auto got = NewDownloader(r.config).DownloadToTempDir(r.source, parent.path().string());
    if (r.want.ends_with('*')) {
      EXPECT_THAT(got, FailsWithPrefix(r.want.substr(0, r.want.size() - 1)));
    } else {
      EXPECT_THAT(got, FailsWith(r.want));
    }
    // Holds both when the folder was never created, as for a refused source, and when it was
    // created and then removed after a failed request.
    EXPECT_TRUE(Entries(parent.path()).empty()) << testing::PrintToString(Entries(parent.path()));
    EXPECT_EQ(host.Requests() - before, r.requests);
  }
  // An allow-list entry with the port matches the whole host field.
  testutil::TempDir parent;
  // The port is known only once the server runs, so the entry is taken from a parsed address; host
  // includes the port, unlike hostname.
  const std::string with_port = platform::ParseURL(host.URL("/"))->host;
  auto got = NewDownloader({.allowed_hosts = {with_port}, .allow_http_for_testing = true})
                 .DownloadToTempDir(host.URL("/releases/setup.exe"), parent.path().string());
  EXPECT_TRUE(got.has_value());
}

// An https host (which a plain-HTTP fake cannot be) that redirects to http.
TEST(DownloadToTempDir, HttpsRedirectToHttpRefused) {
  // Shared ownership lets the test read the recorded requests after the downloader, a temporary,
  // is gone.
  auto host = std::make_shared<testutil::ScriptedHttpClient>(
      testutil::Respond(301, "", {{"Location", "http://dl.example.com/setup.exe"}}));
  testutil::TempDir parent;
  auto got = NewDownloader({.allowed_hosts = {"dl.example.com"}}, host)
                 .DownloadToTempDir("https://dl.example.com/setup.exe", parent.path().string());
  // The "download failed" prefix tells a refused redirect from a refused source, which is reported
  // without it.
  EXPECT_THAT(got, FailsWith("download failed: redirect rejected: scheme \"http\" is not https"));
  ASSERT_EQ(host->Count(), 1u);
  EXPECT_EQ(host->Requests()[0].url, "https://dl.example.com/setup.exe");
  EXPECT_TRUE(Entries(parent.path()).empty());
}

TEST(DownloadToTempDir, FiveMinuteLimitOnTheClock) {
  base::FakeClock clock;
  auto host = std::make_shared<testutil::ScriptedHttpClient>(testutil::NeverAnswer());
  testutil::TempDir parent;
  // A starting value that cannot equal the expected message, so the check fails if the thread
  // never stores a result.
  base::Result<std::string> got = base::Fail(base::Error("not run"));
  // The download blocks until its deadline, so it needs its own thread while this one moves the
  // clock. The captured locals must stay alive until join.
  std::thread t([&] {
    got = NewDownloader({.allowed_hosts = {"dl.example.com"}}, host, clock)
              .DownloadToTempDir("https://dl.example.com/setup.exe", parent.path().string());
  });
  // The clock may move only after the download has set its timer; advancing earlier would place
  // the deadline five minutes after the new time, and nothing would reach it.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::minutes(5));
  // Joining first makes got safe to read here, since the other thread writes it.
  t.join();
  EXPECT_THAT(got, FailsWith("download failed: http: GET https://dl.example.com/setup.exe: "
                             "context deadline exceeded"));
  EXPECT_TRUE(Entries(parent.path()).empty());
}

TEST(ValidateURL, SchemeAndHost) {
  struct Row {
    const char* url;
    DownloaderConfig config;
    const char* want;  // "" when it passes
  };
  // An entry without a port accepts any port, while "dl.example.com:8443" accepts only that one,
  // so port 9 fails. Text before "@" is user information, which makes evil.test the host. The
  // testing flag admits http but not ftp, and an empty list refuses every host.
  const Row rows[] = {
      {"https://dl.example.com/x", {.allowed_hosts = {"dl.example.com"}}, ""},
      {"https://dl.example.com:8443/x", {.allowed_hosts = {"dl.example.com"}}, ""},
      {"https://dl.example.com:8443/x", {.allowed_hosts = {"dl.example.com:8443"}}, ""},
      {"https://dl.example.com:9/x",
       {.allowed_hosts = {"dl.example.com:8443"}},
       "redirect rejected: host \"dl.example.com\" is not in allow-list"},
      {"https://dl.example.com.evil.test/x",
       {.allowed_hosts = {"dl.example.com"}},
       "redirect rejected: host \"dl.example.com.evil.test\" is not in allow-list"},
      {"https://dl.example.com@evil.test/x",
       {.allowed_hosts = {"dl.example.com"}},
       "redirect rejected: host \"evil.test\" is not in allow-list"},
      {"http://dl.example.com/x",
       {.allowed_hosts = {"dl.example.com"}},
       "redirect rejected: scheme \"http\" is not https"},
      {"ftp://dl.example.com/x",
       {.allowed_hosts = {"dl.example.com"}, .allow_http_for_testing = true},
       "redirect rejected: scheme \"ftp\" is not https"},
      {"https://dl.example.com/x",
       {},
       "redirect rejected: host \"dl.example.com\" is not in allow-list"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    auto url = platform::ParseURL(r.url);
    ASSERT_TRUE(url.has_value());
    auto got = detail::ValidateURL(*url, r.config);
    // Tests the first character, because comparing the pointers would not compare the text.
    if (*r.want == '\0') {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      EXPECT_THAT(got, FailsWith(r.want));
    }
  }
}

}  // namespace
}  // namespace qm::updatecheck
