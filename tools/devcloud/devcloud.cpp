// devcloud [--port 8790] [--daemon-version v0.0.0-dev] [--ratings FILE]
//          [--second-origin HOST:PORT]
//
// Everything the daemon talks to, on 127.0.0.1:<port>, answering at once:
//   /api/v1/...          the cloud API: ingest (one line per event received),
//                        handshake, version (the daemon's own), card ratings
//                        and identities (card_data.h: from --ratings, else
//                        none; an unknown card is a 404; one line per card
//                        asked for by id), register (a new
//                        key), revoke (204)
//   /oauth/...           the sign-in service: authorize redirects straight
//                        back with a code and the same state; token exchange
//   /v1/...              the sign-in backend and front end of replay pairing
//   /setup, /auth/success, /download   the web app's pages
//   /                    a page that reads the local API's /health and status
//                        with fetch, as the web app does from its origin
// --second-origin serves that page also at HOST:PORT (port 0: any free one),
// an origin such as http://127.0.0.2:<port> that the local API does not
// allow, where a browser must keep the local API's answers from the page.
#include <httplib.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "pkg/base/json.h"
#include "pkg/base/task.h"
#include "tools/devcloud/card_data.h"

namespace {

// The first match wins, and the argument after it is the value whatever it looks like. A name that
// comes last has no value and gives the fallback.
std::string Arg(int argc, char** argv, const std::string& name, std::string fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

// Percent-encodes every byte but the unreserved characters of a URL: "a b+c" becomes "a%20b%2Bc".
// Going by unsigned char keeps bytes above 127 valid for isalnum and two hex digits long.
std::string QueryEscape(const std::string& s) {
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two digits and the closing null.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

void Json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// Title and body go into the page as HTML without escaping, so callers pass markup they wrote
// themselves.
void Page(httplib::Response& res, const std::string& title, const std::string& body) {
  res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
                      "</title></head><body><h1>" + title + "</h1>" + body + "</body></html>",
                  "text/html; charset=utf-8");
}

// Gives an empty text for a value that is not an object, a missing key or a value that is not a
// string, so PrintEvents can print whatever has parsed.
std::string Text(const qm::base::json::value& v, const char* key) {
  if (!v.is_object()) return "";
  const auto* p = v.as_object().if_contains(key);
  return p && p->is_string() ? std::string(p->as_string()) : "";
}

// Takes an array of events or a single one. An event without a type or id still gets its line,
// with that place empty.
void PrintEvents(const std::string& body) {
  auto tree = qm::base::json::Parse(body);
  if (!tree) {
    std::printf("[devcloud] ingest: undecodable body (%zu bytes)\n", body.size());
    std::fflush(stdout);
    return;
  }
  auto one = [](const qm::base::json::value& e) {
    std::printf("[devcloud] event %s id=%s\n", Text(e, "type").c_str(),
                Text(e, "event_id").c_str());
  };
  if (tree->is_array()) {
    for (const auto& e : tree->as_array()) one(e);
  } else {
    one(*tree);
  }
  // When stdout is a pipe or a file it is buffered in blocks; the flush lets a reader see the
  // lines while the server runs.
  std::fflush(stdout);
}

// The local API's port is fixed at 9001 in the page and does not follow any option. Answers are
// shown through textContent, so markup in them is not interpreted.
constexpr char kWebAppPage[] = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Quivermoss (development)</title></head>
<body><h1>Quivermoss (development web app)</h1>
<pre id="health">reading http://127.0.0.1:9001/health ...</pre>
<pre id="status">reading http://127.0.0.1:9001/api/v1/system/status ...</pre>
<script>
// A failed fetch is either no answer at all (no daemon, or one that answers
// only /health while it waits for the game) or an answer the browser keeps
// from this page: a fetch that may not read the answer tells them apart.
for (const [id, path] of [["health", "/health"], ["status", "/api/v1/system/status"]]) {
  const url = "http://127.0.0.1:9001" + path;
  const show = text => { document.getElementById(id).textContent = path + ": " + text; };
  fetch(url)
    .then(r => r.text())
    .then(show)
    .catch(e => fetch(url, {mode: "no-cors"})
      .then(() => show("blocked (the daemon answered; the browser keeps its answer from this " +
                       "page's origin: " + e + ")"))
      .catch(() => show("no answer: the daemon is not answering (" + e + ")")));
}
</script></body></html>)html";

}  // namespace

int main(int argc, char** argv) {
  const int port = std::atoi(Arg(argc, argv, "--port", "8790").c_str());
  const std::string version = Arg(argc, argv, "--daemon-version", "v0.0.0-dev");
  // httplib runs handlers on several threads, so the count is atomic. It starts anew with each
  // run.
  std::atomic<int> keys{0};

  httplib::Server srv;
  // Sends small answers at once instead of letting TCP hold them back to join them with later
  // data.
  srv.set_tcp_nodelay(true);

  // The cloud API.
  srv.Post("/api/v1/ingest/events", [](const httplib::Request& req, httplib::Response& res) {
    // An undecodable body is only logged; the sender gets the same 200.
    PrintEvents(req.body);
    Json(res, 200, "{}");
  });
  // Captures by reference are valid in these handlers because main stays in listen_after_bind
  // while they run. The version goes into the JSON as it stands, so it must contain no quotes or
  // backslashes.
  srv.Post("/api/v1/daemon/handshake", [&](const httplib::Request&, httplib::Response& res) {
    Json(res, 200,
         R"({"min_supported_daemon_ver":"v0.0.0","latest_daemon_ver":")" + version +
             R"(","skew_action":"OK"})");
  });
  srv.Get("/api/v1/daemon/version", [&](const httplib::Request&, httplib::Response& res) {
    Json(res, 200, R"({"latest":")" + version + R"(","released_at":"2026-01-01T00:00:00Z"})");
  });
  // Empty when there is no ratings file or it does not load; the server starts either way. It is
  // filled before serving begins and only read afterwards, so the handlers need no lock.
  std::optional<qm::devcloud::CardData> cards;
  if (const std::string path = Arg(argc, argv, "--ratings", ""); !path.empty()) {
    if (auto loaded = qm::devcloud::CardData::Load(path); loaded) {
      cards = std::move(*loaded);
      std::printf("[devcloud] card data: %zu cards, from %s\n", cards->Size(), path.c_str());
    } else {
      std::printf("[devcloud] no card data (%s): every card lookup answers 404\n",
                  loaded.error().message().c_str());
    }
  }
  auto answer = [](httplib::Response& res, const qm::devcloud::Answer& a) {
    Json(res, a.status, a.body);
  };
  // Without a catalogue the set and rating routes give this answer too, where a loaded one says
  // "set not found".
  const qm::devcloud::Answer none{404, R"({"error":"card not found"})"};
  // Must be registered before the route for a single card: httplib takes the first pattern that
  // matches, and that one would read "sets" as an arena id.
  srv.Get("/api/v1/cards/sets", [](const httplib::Request&, httplib::Response& res) {
    Json(res, 200, R"({"data":[]})");
  });
  // The group takes one path segment, and the whole path has to match, so this does not collide
  // with the single-card route.
  srv.Get(R"(/api/v1/cards/sets/([^/]+)/cards)",
          [&](const httplib::Request& req, httplib::Response& res) {
            answer(res, cards ? cards->SetCards(req.matches[1].str()) : none);
          });
  srv.Get(R"(/api/v1/cards/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    const qm::devcloud::Answer a = cards ? cards->Card(req.matches[1].str()) : none;
    // One line per card asked for: what a start costs the cloud shows here.
    std::printf("[devcloud] card %s: %d\n", req.matches[1].str().c_str(), a.status);
    std::fflush(stdout);
    answer(res, a);
  });
  // The second group, the format, must be present but is not used.
  srv.Get(R"(/api/v1/draft-ratings/([^/]+)/([^/]+))",
          [&](const httplib::Request& req, httplib::Response& res) {
            answer(res, cards ? cards->Ratings(req.matches[1].str()) : none);
          });
  srv.Post("/api/v1/daemon/register", [&](const httplib::Request&, httplib::Response& res) {
    // Read once into n, so that the key, the device id and the log line agree even when
    // registrations overlap.
    const int n = ++keys;
    std::printf("[devcloud] device registered: dev-device-%d\n", n);
    std::fflush(stdout);
    Json(res, 201,
         R"({"api_key":"dev-key-)" + std::to_string(n) +
             R"(","account_id":"dev-account","device_id":"dev-device-)" + std::to_string(n) +
             R"("})");
  });
  // Accepts any id, slashes included. No registered keys are stored, so there is nothing to look
  // up or remove.
  srv.Delete(R"(/api/v1/daemons/(.+))",
             [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

  // The sign-in service: every sign-in is approved at once.
  srv.Get("/oauth/authorize", [](const httplib::Request& req, httplib::Response& res) {
    const std::string redirect = req.get_param_value("redirect_uri");
    // rfind from position 0 is a prefix test. The scheme and the colon before the port are part of
    // the prefix, so https, an address without a port or a missing parameter gets the 400.
    if (redirect.rfind("http://127.0.0.1:", 0) != 0 &&
        redirect.rfind("http://localhost:", 0) != 0) {
      res.status = 400;
      res.set_content("redirect_uri must be a loopback address", "text/plain");
      return;
    }
    // httplib has already decoded the state, so it is escaped again; a "+" in it would otherwise
    // come back as a space. The redirect address must have no query of its own, as one is started
    // here.
    res.set_redirect(redirect +
                     "?code=dev-code&state=" + QueryEscape(req.get_param_value("state")));
  });
  // The code is not checked: each exchange gives the same fixed token.
  srv.Post("/oauth/token", [](const httplib::Request&, httplib::Response& res) {
    Json(res, 200, R"({"access_token":"dev-access-token","id_token":"","refresh_token":""})");
  });
  srv.Post("/v1/sign_in_tokens", [](const httplib::Request&, httplib::Response& res) {
    Json(res, 200, R"({"token":"dev-ticket"})");
  });
  // The session id given here is what the client puts into the path of the next route, whose \w+
  // accepts it because the underscore counts as a word character.
  srv.Post("/v1/client/sign_ins", [](const httplib::Request&, httplib::Response& res) {
    Json(res, 200, R"({"client":{"sessions":[{"id":"sess_dev"}]}})");
  });
  srv.Post(R"(/v1/sessions/(\w+)/tokens)", [](const httplib::Request&, httplib::Response& res) {
    Json(res, 200, R"({"jwt":"dev-session-jwt"})");
  });

  // The web app.
  srv.Get("/setup", [](const httplib::Request&, httplib::Response& res) {
    Page(res, "Set up Quivermoss",
         "<p>The daemon signs you in through your browser; the development sign-in approves it "
         "at once.</p>");
  });
  srv.Get("/auth/success", [](const httplib::Request&, httplib::Response& res) {
    Page(res, "Signed in", "<p>You can close this tab; the daemon has its key.</p>");
  });
  srv.Get("/download", [](const httplib::Request&, httplib::Response& res) {
    Page(res, "Download", "<p>No downloads in the development cloud.</p>");
  });
  // Captures nothing, so both servers can share it.
  auto web_app_page = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kWebAppPage, "text/html; charset=utf-8");
  };
  srv.Get("/", web_app_page);

  // Binding is separate from listening so that a port in use ends the program before it announces
  // an address or starts a thread.
  if (!srv.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "[devcloud] cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }

  // The same page on a second origin.
  httplib::Server second;
  // Declared after the server it runs, hence destroyed first: its destructor joins the thread
  // while the server still exists.
  std::jthread second_task;
  if (const std::string at = Arg(argc, argv, "--second-origin", ""); !at.empty()) {
    const size_t colon = at.rfind(':');
    const std::string host = at.substr(0, colon);
    // The last colon separates host and port. "host:0" asks for any free port, and a value without
    // a colon gives -1, which ends below as a failure.
    int second_port = colon == std::string::npos ? -1 : std::atoi(at.c_str() + colon + 1);
    second.Get("/", web_app_page);
    if (second_port == 0) {
      // Gives the port that was chosen, needed for the line printed below, or a negative number on
      // failure.
      second_port = second.bind_to_any_port(host);
    } else if (second_port > 0 && !second.bind_to_port(host, second_port)) {
      // Marks the failed bind, so that one check below covers a bad value and both kinds of bind.
      second_port = -1;
    }
    if (second_port <= 0) {
      std::fprintf(stderr, "[devcloud] cannot listen on %s\n", at.c_str());
      return 1;
    }
    std::printf("[devcloud] web app page also on http://%s:%d/\n", host.c_str(), second_port);
    // The main server's loop occupies this thread, so the second needs its own. The task ignores
    // its stop token, so a stop request alone would not end it.
    second_task = qm::base::StartTask("second-origin", {},
                                      [&second](std::stop_token) { second.listen_after_bind(); });
  }

  std::printf("[devcloud] listening on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  // Blocks for as long as the main server runs; false becomes exit code 1.
  const bool served = srv.listen_after_bind();
  // Has to come before main returns: listen_after_bind ends only through stop(), and the thread's
  // destructor would otherwise wait for it forever.
  second.stop();
  return served ? 0 : 1;
}
