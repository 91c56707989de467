// A service set up for one replay of a saved log into a cloud API, as the
// replay benchmarks run it: key in the configuration, state in dir.
#pragma once

#include <memory>
#include <string>

#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/config/config.h"
#include "services/daemon/internal/credstore/credstore.h"
#include "services/daemon/internal/daemon/service.h"

namespace qm::bench {

// The key is in the configuration; the store only answers.
class FixedStore final : public credstore::Store {
 public:
  base::Result<void> Delete(const base::Context&) override { return {}; }
  base::Result<std::string> Get(const base::Context&) override { return std::string("key-1"); }
  base::Result<void> Set(const base::Context&, const std::string&) override { return {}; }
};

// A fresh service that replays log_path into the cloud API at cloud_url;
// cfg must outlive it.
inline std::unique_ptr<daemon::Service> NewReplayService(const testutil::TempDir& dir,
                                                         const std::string& log_path,
                                                         const std::string& cloud_url,
                                                         std::unique_ptr<config::Config>& cfg) {
  config::Settings settings = config::Defaults();
  settings.cloud_api_url = cloud_url;
  settings.api_key = "key-1";
  settings.account_id = "acct";
  settings.log_path = log_path;
  settings.state_file_path = (dir / "daemon-state.json").string();
  cfg = std::make_unique<config::Config>(settings);
  daemon::Options options;
  options.credentials = std::make_shared<FixedStore>();
  options.crash = {[](const base::Error&) {}, [](platform::sentry::Event) {}};
  options.local_api_port = 0;
  options.temp_dir = (dir / "tmp").string();
  // As the program's replay mode: no tray or local API reads the advice.
  options.mulligan_advice = false;
  return daemon::New(*cfg, options);
}

}  // namespace qm::bench
