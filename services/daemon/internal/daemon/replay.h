// What replay reports to the cloud API: the payload of every "replay:*"
// event (Service::Replay in service.h feeds a saved game log through entry
// handling once and sends them; the types are contract::kEventReplay*).
//
//   "replay:started"    at the start, after the log path is known
//   "replay:progress"   at most once a second while entries keep arriving
//   "replay:completed"  after the last entry and the service's stop
//   "replay:error"      no log path, or the file does not open
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "pkg/base/json.h"

namespace qm::daemon {

struct ReplayProgressPayload {
  int64_t total_files = 0;
  int64_t processed_files = 0;
  std::string current_file;
  int64_t total_entries = 0;  // never known: always 0
  int64_t processed_entries = 0;
  double percent_complete = 0;  // 100 once complete
  int64_t matches_imported = 0;
  int64_t decks_imported = 0;
  int64_t quests_imported = 0;
  int64_t drafts_imported = 0;
  double duration = 0;  // seconds since the replay began
  std::string error;

  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    using P = ReplayProgressPayload;
    return std::tuple{Field("totalFiles", &P::total_files),
                      Field("processedFiles", &P::processed_files),
                      Field("currentFile", &P::current_file),
                      Field("totalEntries", &P::total_entries),
                      Field("processedEntries", &P::processed_entries),
                      Field("percentComplete", &P::percent_complete),
                      Field("matchesImported", &P::matches_imported),
                      Field("decksImported", &P::decks_imported),
                      Field("questsImported", &P::quests_imported),
                      Field("draftsImported", &P::drafts_imported),
                      Field("duration", &P::duration),
                      Field("error", &P::error, Emit::OmitEmpty)};
  }
};

}  // namespace qm::daemon
