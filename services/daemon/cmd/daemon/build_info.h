// The build's own values, each a CMake cache setting of this folder (or of
// the package that owns it). A development build points at the development
// cloud on this machine, so nothing leaves it unless a build or the
// configuration says so.
#pragma once

#include <string_view>

namespace qm::cmd {

extern const std::string_view kVersion;           // QM_VERSION, "v0.7.0"
extern const std::string_view kCloudAPIURL;       // QM_CLOUD_API_URL, ends in "/api/v1"
extern const std::string_view kWebAppURL;         // QM_WEB_APP_URL
extern const std::string_view kSetupURL;          // QM_SETUP_URL, the web app's "/setup"
extern const std::string_view kSignInSuccessURL;  // QM_SIGNIN_SUCCESS_URL
extern const std::string_view kSentryDSN;         // QM_SENTRY_DSN; empty: crash reports off
extern const std::string_view kHelperTeamID;      // QM_HELPER_TEAM_ID; empty here
extern const std::string_view kClerkBackendAPI;   // QM_CLERK_BACKEND_API, replay pairing

}  // namespace qm::cmd
