// A local fake cloud API's ingest endpoint that keeps every event it
// receives, one by one, in arrival order; it answers with status().
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/testutil/fake_http.h"
#include "services/contract/event.h"

namespace qm::daemon::testing {

class IngestRecorder {
 public:
  IngestRecorder() {
    // Card lookups come here too: a connection kept alive would hold one of
    // the few server threads for 5 s.
    http_.server().set_keep_alive_max_count(1);
    http_.server().Post("/ingest/events",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          if (auto tree = base::json::Parse(req.body)) {
                            std::lock_guard lock(mu_);
                            auto one = [&](const base::json::value& v) {
                              contract::DaemonEvent e;
                              if (base::json::DecodeValue(v, e)) events_.push_back(std::move(e));
                            };
                            if (tree->is_array()) {
                              for (const auto& v : tree->as_array()) one(v);
                            } else {
                              one(*tree);
                            }
                          }
                          res.status = status_.load();
                          res.set_content("{}", "application/json");
                        });
    http_.Start();
  }
  std::string URL() const { return http_.URL(); }
  void SetStatus(int s) { status_.store(s); }
  std::vector<contract::DaemonEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.type);
    return out;
  }
  // The payload of the one event of this type.
  base::json::value Payload(std::string_view type) const {
    for (const auto& e : Events()) {
      if (e.type == type) return *base::json::Parse(e.payload.text);
    }
    ADD_FAILURE() << "no " << type;
    return {};
  }
  std::string RawPayload(std::string_view type) const {
    for (const auto& e : Events()) {
      if (e.type == type) return e.payload.text;
    }
    return "";
  }

 private:
  testutil::FakeHttpServer http_;
  std::atomic<int> status_{200};
  mutable std::mutex mu_;
  std::vector<contract::DaemonEvent> events_;
};

}  // namespace qm::daemon::testing
