// Client of the collection helper: a separate program of the product that
// reads the player's card collection out of the running game and answers on
// a Unix-domain stream socket, one JSON request and one JSON answer per
// connection.
//
//   auto client = collectionclient::New();
//   auto scan = client.ScanForSync(ctx, game_pid);
//   if (!scan && collectionclient::IsScanTransient(scan.error())) ...retry later...
//
// Before anything is sent, the socket's owner (SO_PEERCRED) must be the
// current user: a socket left in /tmp by another user is never trusted.
// Every call opens and closes its own connection and blocks for at most its
// connect limit plus one absolute deadline for the whole exchange (or less,
// when ctx ends first). A Client holds no state; calls may run in parallel.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace qm::collectionclient {

// The request, written compactly and followed by a line feed.
struct ScanRequest {
  int64_t pid = 0;      // the game's process id; 0 in a version request
  std::string op;       // "version" for a version request
  std::string purpose;  // "user_sync" for a user's sync; empty for calibration

  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    return std::tuple{Field("pid", &ScanRequest::pid),
                      Field("op", &ScanRequest::op, Emit::OmitEmpty),
                      Field("purpose", &ScanRequest::purpose, Emit::OmitEmpty)};
  }
};

struct ScanResponse {
  std::map<int64_t, int64_t> cards;  // arena id -> copies owned
  // When the helper read the collection; the zero time when absent.
  std::chrono::system_clock::time_point captured_at{};
  std::string error;    // the helper's own failure; non-empty: the call failed
  std::string version;  // the helper's build version (a version answer)
};

// What failed of a socket operation, readable with err.As<NetOpError>():
// op is "dial", "read" or "write"; timeout is set when its deadline passed.
struct NetOpError {
  std::string op;
  bool timeout = false;
};

// Answers larger than these fail.
inline constexpr size_t kMaxScanResponseBytes = 4 << 20;
inline constexpr size_t kMaxVersionResponseBytes = 64 << 10;

// The user id owning the peer of a connected Unix-domain socket
// (SO_PEERCRED). Fails with "getsockopt SO_PEERCRED: <strerror>".
base::Result<uid_t> PeerUID(int fd);

class Client {
 public:
  std::string socket_path;
  base::Duration timeout = std::chrono::seconds(10);       // a version exchange
  base::Duration scan_timeout = std::chrono::seconds(75);  // a scan exchange
  // The owner lookup of a connected socket; tests replace it.
  std::function<base::Result<uid_t>(int fd)> peer_uid = PeerUID;
  // Every limit runs on this clock (RealClock() when null).
  base::Clock* clock = nullptr;

  // True when a connection opens within 2 s and passes the owner check (it
  // is closed at once; nothing is sent). False on any failure.
  bool IsHelperRunning(const base::Context& ctx) const;

  // The helper's version text (empty when the answer has none). Fails with
  //   "connect to helper: <dial error> (is the helper installed?)",
  //   "helper socket <path>: <owner-check failure>",
  //   "send version request: <write error>",
  //   "decode version response: <decoder error>" where the decoder error may be
  //     "helper response exceeds 65536 bytes: unexpected EOF",
  //   "helper error: <quoted error text>".
  base::Result<std::string> Version(const base::Context& ctx) const;

  // A calibration scan (no purpose) of process pid; failures as Version's,
  // with "send scan request: " and "decode response: " (limit 4194304).
  base::Result<ScanResponse> Scan(const base::Context& ctx, int64_t pid) const;
  // A user's sync scan (purpose "user_sync"); failures as Scan's.
  base::Result<ScanResponse> ScanForSync(const base::Context& ctx, int64_t pid) const;

 private:
  base::Result<ScanResponse> Exchange(const base::Context& ctx, const ScanRequest& req,
                                      bool version) const;
};

// A client of the compiled-in channel's helper socket with the 10 s and 75 s
// deadlines.
Client New();
// As New, for the helper at socket_path.
Client New(std::string socket_path);

// Whether a failure of Scan, ScanForSync or Version means the helper is not
// ready yet: a failed connect, or a read that ran into its deadline. False
// for everything else and for no error.
bool IsScanTransient(const std::optional<base::Error>& err);

}  // namespace qm::collectionclient
