// Tests only: the development cloud (tools/devcloud, what scripts/run
// starts) as a child process beside the daemon of a process test.
//
// QM_DEVCLOUD_EXE names the program.
#pragma once

#include <re2/re2.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "services/daemon/cmd/daemon/process_harness_test.h"

namespace qm::cmd::testing {

// The development cloud (tools/devcloud, what scripts/run starts) serving
// the card data of the real ratings on a free port, its output in a file.
class DevCloud {
 public:
  // False when the ratings fixture is missing (the caller skips).
  bool Start(const fs::path& logs) {
    const fs::path ratings = logs.parent_path() / "ratings" / "set-ratings-2024-05-premier.json";
    if (!fs::exists(ratings)) return false;
    while (!PortFree(port_) && port_ < 18890) ++port_;
    process_.Start({"--port", std::to_string(port_), "--ratings", ratings.string()});
    EXPECT_TRUE(testutil::WaitFor([&] { return Said("listening on"); }, 60s));
    EXPECT_TRUE(Said("[devcloud] card data: "));
    return true;
  }
  ~DevCloud() {
    process_.Signal(SIGTERM);
    process_.Wait(10s);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }
  bool Said(const std::string& what) {
    return testutil::ReadFile(process_.dir / "stdout").find(what) != std::string::npos;
  }
  // The cards asked for by id, each with its number of requests.
  std::map<std::string, int> CardRequests() {
    std::map<std::string, int> out;
    std::istringstream lines(testutil::ReadFile(process_.dir / "stdout"));
    std::string id;
    for (std::string line; std::getline(lines, line);) {
      if (RE2::FullMatch(line, R"(\[devcloud\] card ([0-9]+): [0-9]+)", &id)) ++out[id];
    }
    return out;
  }

 private:
  Daemon process_{QM_DEVCLOUD_EXE};
  int port_ = 18790;
};

}  // namespace qm::cmd::testing
