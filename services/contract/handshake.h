// Records of the version handshake with the cloud API.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "pkg/base/json.h"

namespace qm::contract {

// The server's verdict on this daemon's version, as its text. Any value other
// than the three below is to be treated as kSkewActionOK by the reader.
using SkewAction = std::string;
inline constexpr std::string_view kSkewActionOK = "OK";
inline constexpr std::string_view kSkewActionUpgradeRecommended = "UPGRADE_RECOMMENDED";
inline constexpr std::string_view kSkewActionUpgradeRequired = "UPGRADE_REQUIRED";

struct HandshakeRequest {
  std::string daemon_ver;
  std::string device_id;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("daemon_ver", &HandshakeRequest::daemon_ver),
                      Field("device_id", &HandshakeRequest::device_id)};
  }
};

struct HandshakeResponse {
  std::string min_supported_daemon_ver;
  std::string latest_daemon_ver;
  SkewAction skew_action;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{
        Field("min_supported_daemon_ver", &HandshakeResponse::min_supported_daemon_ver),
        Field("latest_daemon_ver", &HandshakeResponse::latest_daemon_ver),
        Field("skew_action", &HandshakeResponse::skew_action)};
  }
};

}  // namespace qm::contract
