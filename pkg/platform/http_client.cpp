#include "pkg/platform/http_client.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>

#include "pkg/base/text.h"
#include "pkg/platform/curl_library.h"

namespace qm::platform {

const base::Error ErrBodyTooLarge("http: response body too large");

void HttpHeaders::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void HttpHeaders::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFoldAscii(f.name, name); });
}

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::EqualFoldAscii(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (base::EqualFoldAscii(f.name, name)) out.push_back(f.value);
  }
  return out;
}

namespace {

// Total header bytes of one answer (every hop counted) before Do gives up: a
// hostile server could otherwise grow them until the time limit.
constexpr std::size_t kMaxHeaderBytes = 1u << 20;
// Idle transfer handles kept for reuse; each holds its own kept-alive
// connections, so this bounds the idle sockets too.
constexpr std::size_t kMaxIdleHandles = 8;

using detail::CurlLibrary;

// One easy handle inside its own multi handle. The multi's connection cache
// outlives each transfer, so a handle taken again reuses its connections;
// the multi also gives a poll that another thread can wake.
struct Handle {
  const CurlLibrary& curl;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  explicit Handle(const CurlLibrary& lib)
      : curl(lib), easy(lib.easy_init()), multi(lib.multi_init()) {}
  ~Handle() {
    if (multi) curl.multi_cleanup(multi);
    if (easy) curl.easy_cleanup(easy);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

class HandlePool {
 public:
  std::unique_ptr<Handle> Take(const CurlLibrary& curl) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>(curl);
    if (!h->easy || !h->multi) return nullptr;
    return h;
  }
  void Put(std::unique_ptr<Handle> h) {
    h->curl.easy_reset(h->easy);
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // most recently used last
};

// url without user information, query and fragment: what errors may show.
std::string RedactedURL(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::size_t authority = url.find("://");
  authority = authority == std::string_view::npos ? 0 : authority + 3;
  std::size_t end = url.find('/', authority);
  std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)).append(url.substr(at + 1));
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::none_of(name.begin(), name.end(),
                      [](unsigned char c) { return c <= ' ' || c == ':' || c == 0x7f; });
}

bool ValidFieldValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct SlistDeleter {
  const CurlLibrary* curl;
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What the callbacks of one transfer share with Do.
struct Transfer {
  const HttpRequest& req;
  HttpResponse& resp;
  std::size_t body_bytes = 0;
  std::size_t header_bytes = 0;
  std::vector<HttpHeaders::Field> fields{};  // of the latest hop
  std::optional<base::Error> abort_cause{};  // why a callback stopped the transfer
  std::exception_ptr fault{};                // thrown by body_sink; rethrown after cleanup
};

#ifdef CURL_WRITEFUNC_ERROR
constexpr std::size_t kWriteAbort = CURL_WRITEFUNC_ERROR;
#else
constexpr std::size_t kWriteAbort = 0;
#endif

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* arg) {
  auto& t = *static_cast<Transfer*>(arg);
  const std::size_t len = size * n;
  if (len > t.req.max_body_bytes - t.body_bytes) {
    t.abort_cause = ErrBodyTooLarge;
    return kWriteAbort;
  }
  t.body_bytes += len;
  if (!t.req.body_sink) {
    t.resp.body.append(data, len);
    return len;
  }
  try {
    if (auto r = t.req.body_sink(std::string_view(data, len)); !r) {
      t.abort_cause = r.error();
      return kWriteAbort;
    }
  } catch (...) {
    t.fault = std::current_exception();
    t.abort_cause = base::Error("body sink threw");
    return kWriteAbort;
  }
  return len;
}

// curl reports the header lines of every hop (redirects, 100 Continue): a
// status line starts the answer's headers afresh.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* arg) {
  auto& t = *static_cast<Transfer*>(arg);
  const std::size_t len = size * n;
  t.header_bytes += len;
  if (t.header_bytes > kMaxHeaderBytes) {
    t.abort_cause = base::Error("response headers too large");
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t.fields.clear();
    return len;
  }
  if (line.empty()) return len;
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous field's value.
    if (!t.fields.empty()) t.fields.back().value.append(" ").append(base::TrimSpace(line));
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t.fields.push_back({std::string(base::TrimSpace(line.substr(0, colon))),
                      std::string(base::TrimSpace(line.substr(colon + 1)))});
  return len;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions options) : options_(std::move(options)) {}

  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) override {
    const std::string prefix = fmt::format("http: {} {}", req.method, RedactedURL(req.url));
    if (auto err = ctx.Err()) return base::Fail(base::Wrap(*err, prefix));
    auto curl = detail::Curl();
    if (!curl) return base::Fail(base::Wrap(curl.error(), prefix));
    std::unique_ptr<Handle> handle = pool_.Take(**curl);
    if (!handle) return base::Fail(base::Error(prefix + ": cannot create a curl handle"));
    HttpResponse resp;
    Transfer t{req, resp};
    base::Result<void> done = Perform(ctx, *handle, t);
    pool_.Put(std::move(handle));
    if (t.fault) std::rethrow_exception(t.fault);
    if (!done) return base::Fail(base::Wrap(done.error(), prefix));
    return resp;
  }

 private:
  // Configures the handle for req; fails on a request that cannot be sent.
  base::Result<Slist> Configure(Handle& h, Transfer& t, char* errbuf) {
    const HttpRequest& req = t.req;
    const CurlLibrary& curl = h.curl;
    CURL* easy = h.easy;
    Slist headers(nullptr, SlistDeleter{&curl});
    auto add = [&](const std::string& line) {
      curl_slist* next = curl.slist_append(headers.get(), line.c_str());
      if (!next) return false;
      headers.release();
      headers.reset(next);
      return true;
    };
    bool has_user_agent = false;
    for (const auto& f : req.headers.Fields()) {
      if (!ValidFieldName(f.name) || !ValidFieldValue(f.value)) {
        return base::Fail(base::Errorf("invalid header field {}", base::Quote(f.name)));
      }
      has_user_agent |= base::EqualFoldAscii(f.name, "User-Agent");
      // "Name;" is curl's way to send a field with an empty value.
      if (!add(f.value.empty() ? f.name + ";" : f.name + ": " + f.value)) {
        return base::Fail(base::Error("out of memory"));
      }
    }
    if (!req.bearer_token.empty()) {
      if (!ValidFieldValue(req.bearer_token)) {
        return base::Fail(base::Error("invalid bearer token"));
      }
      // curl sends a custom Authorization only to the first host (scheme,
      // host and port) when it follows a redirect.
      if (!add("Authorization: Bearer " + req.bearer_token)) {
        return base::Fail(base::Error("out of memory"));
      }
    }
    // Without it curl waits up to a second for "100 Continue" before a
    // large body.
    if (!add("Expect:")) return base::Fail(base::Error("out of memory"));

    curl.easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);  // never wait for a stuck resolver thread
    curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl.easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl.easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl.easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    if (!has_user_agent && !options_.user_agent.empty()) {
      curl.easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
    }
    curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Millis(options_.connect_timeout));
    if (!options_.ca_file.empty()) curl.easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (req.timeout > base::Duration::zero()) {
      curl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, Millis(req.timeout));
    }
    if (req.max_body_bytes < static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max())) {
      // Refuses an announced Content-Length over the limit before any body.
      curl.easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(req.max_body_bytes));
    }
    if (req.max_redirects > 0) {
      curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
      curl.easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
      // A secure request never falls back to plain http; only an address
      // that is plainly http may go either way.
      const bool from_http =
          base::EqualFoldAscii(std::string_view(req.url).substr(0, 7), "http://");
      curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, from_http ? "http,https" : "https");
    }

    const bool send_body =
        !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (send_body) {
      curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl.easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      if (req.method != "POST") curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "HEAD") {
      curl.easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      if (req.method != "GET") curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    return headers;
  }

  // Runs the transfer on the handle's multi until it ends or ctx does.
  base::Result<void> Perform(const base::Context& ctx, Handle& h, Transfer& t) {
    const CurlLibrary& curl = h.curl;
    char errbuf[CURL_ERROR_SIZE] = {};
    auto headers = Configure(h, t, errbuf);
    if (!headers) return base::Fail(headers.error());
    if (CURLMcode mc = curl.multi_add_handle(h.multi, h.easy); mc != CURLM_OK) {
      return base::Fail(base::Error(curl.multi_strerror(mc)));
    }
    // Ends the poll at once when ctx ends, on whatever thread ends it.
    base::Context::Registration wake =
        ctx.AfterCancel([&curl, multi = h.multi] { curl.multi_wakeup(multi); });
    std::optional<CURLcode> result;
    std::optional<base::Error> failure;
    while (true) {
      int running = 0;
      if (CURLMcode mc = curl.multi_perform(h.multi, &running); mc != CURLM_OK) {
        failure = base::Error(curl.multi_strerror(mc));
        break;
      }
      int pending = 0;
      if (CURLMsg* msg = curl.multi_info_read(h.multi, &pending); msg && msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        break;
      }
      if (auto err = ctx.Err()) {
        failure = *err;
        break;
      }
      if (CURLMcode mc = curl.multi_poll(h.multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
        failure = base::Error(curl.multi_strerror(mc));
        break;
      }
    }
    wake = {};
    // Also aborts an unfinished transfer and closes its connection.
    curl.multi_remove_handle(h.multi, h.easy);
    if (failure) return base::Fail(*failure);
    if (*result == CURLE_OK) {
      long status = 0;
      curl.easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
      t.resp.status = static_cast<int>(status);
      char* url = nullptr;
      curl.easy_getinfo(h.easy, CURLINFO_EFFECTIVE_URL, &url);
      t.resp.url = url ? url : t.req.url;
      for (auto& f : t.fields) t.resp.headers.Add(std::move(f.name), std::move(f.value));
      return {};
    }
    if (t.abort_cause) return base::Fail(*t.abort_cause);
    if (*result == CURLE_FILESIZE_EXCEEDED) return base::Fail(ErrBodyTooLarge);
    return base::Fail(base::Error(errbuf[0] ? errbuf : curl.easy_strerror(*result)));
  }

  static long Millis(base::Duration d) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<long>(std::clamp<int64_t>(ms, 1, std::numeric_limits<long>::max()));
  }

  const HttpClientOptions options_;
  HandlePool pool_;
};

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options) {
  // Loaded with the first client, not its first request, so a request's
  // deadline never covers the load; a failure is every request's error.
  static_cast<void>(detail::Curl());
  return std::make_shared<CurlClient>(options);
}

}  // namespace qm::platform
