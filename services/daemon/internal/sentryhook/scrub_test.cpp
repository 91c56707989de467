/*
 * Runs Scrub, ScrubPath and detail::ShortenHome over literal inputs and over generated ones, and
 * compares the exact output, so both a leak and an over-wide replacement fail. The key tests share
 * process-wide state: WatchOwnKey holds a weak pointer to one holder, and the latest one given
 * wins. Each such test therefore keeps a shared_ptr alive while it scrubs, and ends the watch by
 * passing an empty pointer or by letting the holder die. The spellings of keys and homes come from
 * forms::All(), whose writers produce both the input and the expected remainder.
 */
#include "services/daemon/internal/sentryhook/scrub.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "pkg/base/text.h"
#include "services/daemon/internal/install/install.h"
#include "services/daemon/internal/sentryhook/written_forms_test.h"

namespace qm::sentryhook {
namespace {

// Rows go through the public Scrub, so the result is that of the whole chain and not of one
// pattern. In "api_key=abcdefgh&code=x" the assignment goes first, leaving "[REDACTED]&code=x";
// the parameter pattern then takes "&code=x", which gives two markers side by side.
TEST(ScrubTest, Patterns) {
  struct Row {
    const char* name;
    std::string in, want;
  };
  // What a match swallows around the secret is part of the expectation. Code and state parameters
  // take the "?", "&" or blank before them, while secret parameters such as password leave it
  // standing. Near misses (too short, wrong case, inside a longer word) must come back unchanged.
  const Row rows[] = {
      // 1. Bearer tokens.
      {"authorization header", "Authorization: Bearer abc.DEF-1+/=", "Authorization: [REDACTED]"},
      {"bearer any case, tabs", "bEaReR\t\ttok123 rest", "[REDACTED] rest"},
      {"bearer without token", "Bearer ", "Bearer "},
      // 2, 3. Sign-in service keys.
      {"publishable key", "key=pk_live_Y2xlcmsuZXhhbXBsZSQ", "key=[REDACTED]"},
      {"publishable test key", "(pk_test_abc-DEF_1)", "([REDACTED])"},
      {"secret key", "sk_test_4eC39HqLyjWDarjtT1zdp7dc!", "[REDACTED]!"},
      {"key markers are case-sensitive", "PK_LIVE_abc SK_test_x", "PK_LIVE_abc SK_test_x"},
      {"other environment", "pk_prod_abc", "pk_prod_abc"},
      // 4. Crash-report addresses.
      {"dsn", "dsn https://0123abcdef@o12.ingest.sentry.io/4567 end", "dsn [REDACTED] end"},
      {"dsn over http, bare host", "http://ab@sentry.io/1", "[REDACTED]"},
      {"upper-case key is no dsn, but an e-mail", "https://ABC@sentry.io/1",
       "https://[REDACTED]/1"},
      // 5. API-key assignments.
      {"api_key json keeps the name's opening quote", R"({"api_key": "qm_live_12345678"})",
       R"({"[REDACTED]})"},
      {"apikey equals", "APIKEY=abcdefgh1", "[REDACTED]"},
      {"api-key colon quoted", "api-key: 'abcd_efgh-1'", "[REDACTED]"},
      {"api key too short", "api_key=short", "api_key=short"},
      {"api key needs a separator", "api_keyabcdefghij", "api_keyabcdefghij"},
      // 6. JSON web tokens.
      {"jwt", "t=eyJhbGciOi.eyJzdWIiOi.sig_-1 x", "t=[REDACTED] x"},
      {"not a jwt", "eyJabc.notjwt.x", "eyJabc.notjwt.x"},
      // 7. E-mail addresses.
      {"email", "from player.one+mtg@mail.example.com.", "from [REDACTED]."},
      {"no tld", "a@localhost", "a@localhost"},
      // 8. Sign-in service ids.
      {"user id ten", "id user_0123456789", "id [REDACTED]"},
      {"user id nine", "id user_012345678", "id user_012345678"},
      {"session and org", "sess_abcdefghij org_ABCDEFGHIJK", "[REDACTED] [REDACTED]"},
      {"id inside a word", "xuser_0123456789", "xuser_0123456789"},
      // 9. UUIDs.
      {"uuid upper", "evt 0F8FAD5B-D9CB-469F-A165-70867728950E.", "evt [REDACTED]."},
      {"uuid running into a letter", "0f8fad5b-d9cb-469f-a165-70867728950ex",
       "0f8fad5b-d9cb-469f-a165-70867728950ex"},
      // 10. Code and state parameters.
      {"callback query", "http://127.0.0.1:51423/oauth/callback?code=abc123&state=xyz",
       "http://127.0.0.1:51423/oauth/callback[REDACTED][REDACTED]"},
      {"code at the start", "code=abc rest", "[REDACTED] rest"},
      {"code after a blank", "got STATE=q1\"x", "got[REDACTED]\"x"},
      {"code inside a name", "zipcode=12345", "zipcode=12345"},
      // 11. Secret parameters.
      {"password form", "user=a&password=hunter2&next=1", "user=a&[REDACTED]&next=1"},
      {"token names", "access_token=a refresh_token=b client_secret=c code_verifier=d",
       "[REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
      {"token inside a word", "mytoken=abc", "mytoken=abc"},
      {"secret upper case", "SECRET=x'y", "[REDACTED]'y"},
      // 12. Secret JSON members.
      {"code member", R"({"code": "abc","n":5})", R"({[REDACTED],"n":5})"},
      {"token members", R"({"Access_Token":"a","ID_TOKEN" : "b","error_description":"c d"})",
       R"({[REDACTED],[REDACTED],[REDACTED]})"},
      {"member name must match whole", R"({"zcode":"abc"})", R"({"zcode":"abc"})"},
      // Order and interactions.
      {"bearer takes a jwt whole", "Bearer eyJa.eyJb.c", "[REDACTED]"},
      {"jwt, then the token parameter around it", "token=eyJa.eyJb.c", "[REDACTED]"},
      {"email before the uuid-free text", "to a@b.io id 123e4567-e89b-12d3-a456-426614174000",
       "to [REDACTED] id [REDACTED]"},
      {"api key, then the code parameter after it", "api_key=abcdefgh&code=x",
       "[REDACTED][REDACTED]"},
      {"api key value stops at the equals sign", "api_key=code=abcdefgh", "api_key=code=abcdefgh"},
      {"dsn before email", "https://abc@o1.ingest.sentry.io/42", "[REDACTED]"},
      {"nothing to scrub", "plain text 42", "plain text 42"},
      {"empty", "", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Scrub(r.in), r.want) << r.name;
  }
}

TEST(ScrubTest, LongInputsScrubEveryMatch) {
  std::string in, want;
  for (int i = 0; i < 1000; ++i) {
    in += "line " + std::to_string(i) + " Bearer tok" + std::to_string(i) + " a@b.io\n";
    want += "line " + std::to_string(i) + " [REDACTED] [REDACTED]\n";
  }
  EXPECT_EQ(Scrub(in), want);
}

// ShortenHome gets the home as an argument, so the table does not depend on the account running
// the test; the last step alone uses the real home folder.
TEST(ScrubTest, HomeFolderBecomesTilde) {
  struct Row {
    const char* name;
    std::string text, home, want;
  };
  // A rejected occurrence must not end the search: in "/home/alicex /home/alice" the first is
  // refused because "x" continues the name, and the second still becomes "~".
  const Row rows[] = {
      {"a path inside", "open /home/alice/.config/qm/daemon.json: denied", "/home/alice",
       "open ~/.config/qm/daemon.json: denied"},
      {"the folder itself, at the end", "cd /home/alice", "/home/alice", "cd ~"},
      {"at the start, quoted, twice", R"(/home/alice/a "/home/alice" '/home/alice/b')",
       "/home/alice", R"(~/a "~" '~/b')"},
      {"a colon ends it", "PATH=/home/alice/bin:/usr/bin", "/home/alice", "PATH=~/bin:/usr/bin"},
      {"the home's trailing slash is ignored", "/home/alice/x", "/home/alice/", "~/x"},
      {"a longer name is another folder", "/home/alice2/x /home/alice.bak /home/alice_b",
       "/home/alice", "/home/alice2/x /home/alice.bak /home/alice_b"},
      {"so is one going on in UTF-8", "/home/alic\xc3\xa9/x", "/home/alic", "/home/alic\xc3\xa9/x"},
      {"a near miss, then a match", "/home/alicex /home/alice", "/home/alice", "/home/alicex ~"},
      {"root as home changes nothing", "/etc/x", "/", "/etc/x"},
      {"no home changes nothing", "/home/alice", "", "/home/alice"},
      {"a relative home is not trusted", "bin/x", "bin", "bin/x"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(detail::ShortenHome(r.text, r.home), r.want) << r.name;
  }

  // Scrub shortens the process's own home folder, then applies the patterns.
  std::string home = install::HomeDir().value_or("");
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // HomeDir() may give nothing, "/" or a relative path. Scrub shortens nothing for those, so the
  // check would not hold.
  if (home.size() > 1 && home.front() == '/') {
    EXPECT_EQ(Scrub("read " + home + "/.config/x.json: Bearer tok"),
              "read ~/.config/x.json: [REDACTED]");
  }
}

// Whatever form a report's writer chose, the key and the home folder do not
// leave in it. A key may hold any character registration accepts (visible
// ASCII); a home folder blanks, "%" and characters beyond ASCII.
TEST(ScrubTest, KeyAndHomeInEveryWrittenForm) {
  // The holder is registered once, while still empty; each later Set must be picked up by the next
  // Scrub without another WatchOwnKey.
  auto holder = std::make_shared<platform::ApiKey>();
  WatchOwnKey(holder);
  // 0x21 to 0x7E are the 94 visible ASCII characters.
  for (int c = 0x21; c <= 0x7E; ++c) {
    // Each character is tried inside the key and as its last byte, where the match has to end
    // exactly. Both keys are 10 bytes long, above the 8-byte minimum under which a key is ignored.
    for (const std::string& key : {"Zq8" + std::string(1, static_cast<char>(c)) + "Wx4Kp2",
                                   "Zq8Wx4Kp2" + std::string(1, static_cast<char>(c))}) {
      holder->Set(key);
      for (const forms::Form& f : forms::All()) {
        const std::string written = f.write(key);
        // Two occurrences with plain text around them: the blank and the comma right after the key
        // must survive, so a match may not run on past its end.
        EXPECT_EQ(Scrub("sent " + written + " and " + written + ", then"),
                  "sent [REDACTED] and [REDACTED], then")
            << f.name << ": " << written;
      }
    }
  }
  // The longest key daemon.json holds.
  std::string longest;
  // 37 and 94 share no factor, so the steps visit all 94 characters before repeating: "!", "F",
  // "k", "2" and so on. The loop stops at 4094 bytes, and the two characters added below make
  // 4096.
  for (int i = 0; longest.size() < 4094; ++i) longest += static_cast<char>(0x21 + (i * 37) % 94);
  longest += "\"/";
  holder->Set(longest);
  // A key too large to compile would be matched in its raw form only. This key contains quotes,
  // which JSON must escape, so the check passes only if the pattern for the full length was built.
  EXPECT_EQ(Scrub("sent " + forms::Json(longest)), "sent [REDACTED]");
  WatchOwnKey({});

  const std::vector<std::string> homes = {
      "/home/al ice",
      "/home/50%off",
      "/home/Zo\xc3\xab",                           // Zoë
      "/home/J\xc3\xb8rn \xc3\x84%20x",             // Jørn Ä%20x
      "/home/\xe7\x94\xa8\xe6\x88\xb7",             // two CJK characters
      "/srv/users/\xf0\x9f\x98\x80 and \"quote\"",  // beyond the first plane, and quotes
  };
  for (const std::string& home : homes) {
    for (const forms::Form& f : forms::All()) {
      SCOPED_TRACE(std::string(f.name) + ": " + f.write(home));
      // Home and tail are written in one go, and the tail has to stay in the form it was written
      // in: where "/" became "%2F", the result goes on "~%2F", not "~/".
      EXPECT_EQ(detail::ShortenHome("open " + f.write(home + "/.config/x") + ": denied", home),
                "open ~" + f.write("/.config/x") + ": denied");
      EXPECT_EQ(detail::ShortenHome("cd " + f.write(home), home), "cd ~");
      // Another folder whose name goes on, even when its next letter is escaped.
      for (const std::string& longer : {home + "2/x", home + "\xc3\xa9/x", home + "_b"}) {
        // The character after the home must be decoded before it is judged. Were "2" written as
        // "%32", a bare "%" would look like the end of the name and the other folder would be
        // shortened by mistake.
        EXPECT_EQ(detail::ShortenHome(f.write(longer), home), f.write(longer));
      }
    }
  }
}

// A text quoting the key may be cut inside it before it reaches a report:
// what is left of the key before the cut's marker goes too, in any form and
// cut at any byte, and the marker stays.
TEST(ScrubTest, KeyCutAnywhereLeavesNothingOfIt) {
  // The slash, backslash and quote are characters that escaping may lengthen, so cuts also fall in
  // the middle of an escape.
  const std::string key = "Zq8/Wx4\\Kp2\"";
  auto holder = std::make_shared<platform::ApiKey>(key);
  WatchOwnKey(holder);
  const std::string before = "BFF returned 500: {\"echo\":\"";
  struct Cut {
    const char* name;
    std::function<std::string(std::string_view, size_t)> cut;
    std::string_view marker;  // how the cut marker begins
    bool quoted = false;      // in quotes: the closing one follows
  };
  // Applies the cut with a limit far above the text's length, to learn how long a piece becomes
  // when nothing is cut off. The closing quote is dropped so that the result is a true prefix of a
  // longer quoted text.
  const auto whole = [](const Cut& c, std::string_view s) {
    std::string out = c.cut(s, s.size() * 8);
    if (c.quoted) out.pop_back();  // the closing quote
    return out;
  };
  const Cut cuts[] = {
      {"as a log line quotes it",
       [](std::string_view s, size_t n) { return base::CutForLog(s, n); }, "\u2026"},
      {"in quotes", [](std::string_view s, size_t n) { return base::QuoteForLog(s, n); }, "\u2026",
       true},
      {"the cut text written into JSON again",
       [](std::string_view s, size_t n) { return forms::Json(base::CutForLog(s, n), true); },
       "\\u2026"},
  };
  for (const forms::Form& f : forms::All()) {
    const std::string written = f.write(key);
    const std::string text = before + written + "\"} and more after it";
    for (const Cut& c : cuts) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.name);
      const std::string head = whole(c, before);
      // Lengths are taken as differences of the finished outputs, because the form and the cut may
      // each escape. If the first character ends up as "%5A", first_bytes is 3, and a cut that
      // leaves "%5" has kept no whole character.
      const size_t key_bytes = whole(c, before + written).size() - head.size();
      const size_t first_bytes = whole(c, before + f.write(key.substr(0, 1))).size() - head.size();
      // The limit grows one byte at a time, so the cut passes through each position in the key;
      // the loop ends once the output carries no marker.
      for (size_t n = 0; n <= text.size() * 8; ++n) {
        const std::string cut = c.cut(text, n);
        const size_t marker = cut.rfind(c.marker);
        if (marker == std::string::npos) break;  // not cut any more
        if (marker < head.size()) continue;      // cut before the key
        const std::string kept = cut.substr(head.size(), marker - head.size());
        std::string want;
        if (kept.size() >= key_bytes) {
          // The key is complete, so only its bytes go; the text between it and the marker stays.
          want = head + std::string(kRedacted) + cut.substr(head.size() + key_bytes);
        } else if (kept.size() >= first_bytes) {
          // Everything kept of the key goes, including a half-written escape at the cut, and the
          // output resumes at the marker.
          want = head + std::string(kRedacted) + cut.substr(marker);
        } else {
          want = cut;  // not one whole character of the key
        }
        EXPECT_EQ(Scrub(cut), want) << cut;
      }
    }
  }
  WatchOwnKey({});
}

// The daemon's own key has no label a pattern could find: it is replaced
// wherever it stands, as the holder has it at each call.
TEST(ScrubTest, OwnKeyIsReplacedWherever) {
  auto holder = std::make_shared<platform::ApiKey>("qm_live_Own.Key-0123");
  WatchOwnKey(holder);
  struct Row {
    const char* name;
    std::string in, want;
  };
  // Touching occurrences stay two markers, since only overlapping spans are merged. The labelled
  // row also fixes the order: the key is replaced before the patterns run, otherwise pattern 5
  // would take the start and leave the rest.
  const Row rows[] = {
      {"unlabelled in an error text", "POST failed for qm_live_Own.Key-0123 (401)",
       "POST failed for [REDACTED] (401)"},
      {"twice, back to back", "qm_live_Own.Key-0123qm_live_Own.Key-0123", "[REDACTED][REDACTED]"},
      // Pattern 5 alone would stop at the dot and leave ".Key-0123".
      {"labelled, with characters the label's pattern stops at", "api_key=qm_live_Own.Key-0123",
       "api_key=[REDACTED]"},
      {"in a path", "/tmp/qm_live_Own.Key-0123/x", "/tmp/[REDACTED]/x"},
      {"a part of it is no key", "qm_live_Own", "qm_live_Own"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Scrub(r.in), r.want) << r.name;
    // Checks just that the key is absent, not the exact path.
    EXPECT_EQ(ScrubPath(r.in).find("qm_live_Own.Key-0123"), std::string::npos) << r.name;
  }
  holder->Set("qm_live_Next-Key-4567");
  EXPECT_EQ(Scrub("now qm_live_Next-Key-4567"), "now [REDACTED]") << "the key as it is now";
  holder->Set("short");
  EXPECT_EQ(Scrub("a short word"), "a short word") << "a key under 8 bytes is no real key";
  // A valid key is set before the only owner lets go, so the text stays because the weak pointer
  // has expired and not because the key is too short. Nothing is watched afterwards, so no reset
  // is needed.
  holder->Set("qm_live_Gone-Key-8901");
  holder.reset();
  EXPECT_EQ(Scrub("qm_live_Gone-Key-8901"), "qm_live_Gone-Key-8901") << "a holder that is gone";
}

TEST(ScrubTest, PathsLoseTheKeyAndTheHomeButKeepTheirShape) {
  auto holder = std::make_shared<platform::ApiKey>("qm_live_Own.Key-0123");
  WatchOwnKey(holder);
  std::string home = install::HomeDir().value_or("");
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // The skip returns before the reset at the end, but the local holder dies with the return, which
  // ends the watch as well.
  if (home.size() <= 1 || home.front() != '/') GTEST_SKIP() << "no absolute home folder";
  EXPECT_EQ(ScrubPath(home + "/.local/lib/libx.so"), "~/.local/lib/libx.so");
  // The patterns are for texts: a module named like an address stays.
  EXPECT_EQ(ScrubPath("/opt/me@lib.example/libx.so"), "/opt/me@lib.example/libx.so");
  WatchOwnKey({});
}

}  // namespace
}  // namespace qm::sentryhook
