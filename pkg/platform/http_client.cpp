#include "pkg/platform/http_client.h"

#include <algorithm>

#include "pkg/base/text.h"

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

// Placeholder until the libcurl transport lands: fails every request.
class UnbuiltClient final : public HttpClient {
 public:
  base::Result<HttpResponse> Do(const base::Context&, const HttpRequest& req) override {
    return base::Fail(base::Errorf("http: {} {}: transport not built", req.method, req.url));
  }
};

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient(const HttpClientOptions&) {
  return std::make_shared<UnbuiltClient>();
}

}  // namespace qm::platform
