/*
 * Defines the build's constants from its QM_ macros in one place; the header's extern declarations
 * give these const objects the external linkage other sources need.
 */
#include "services/daemon/cmd/daemon/build_info.h"

namespace qm::cmd {

const std::string_view kVersion = QM_VERSION;
const std::string_view kCloudAPIURL = QM_CLOUD_API_URL;
const std::string_view kWebAppURL = QM_WEB_APP_URL;
const std::string_view kSetupURL = QM_SETUP_URL;
const std::string_view kSignInSuccessURL = QM_SIGNIN_SUCCESS_URL;
const std::string_view kSentryDSN = QM_SENTRY_DSN;
const std::string_view kHelperTeamID = QM_HELPER_TEAM_ID;
const std::string_view kClerkBackendAPI = QM_CLERK_BACKEND_API;

}  // namespace qm::cmd
