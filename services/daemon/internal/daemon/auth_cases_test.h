// The auth-status cases that the pure rule and the service both answer.
#pragma once

#include <string>

namespace qm::daemon::testing {

struct AuthCase {
  const char* name;
  bool paused, keychain_error, keychain;
  std::string account;
  const char* want;
};

inline const AuthCase kAuthCases[] = {
    {"PausedWinsOverAKeychainError", true, true, true, "acct", "auth_paused"},
    {"KeychainErrorAlone", false, true, true, "acct", "keychain_error"},
    {"CredentialStoreAndAccount", false, false, true, "acct", "authenticated"},
    {"AccountWithoutCredentialStore", false, false, false, "acct", "setup_required"},
    {"CredentialStoreWithoutAccount", false, false, true, "", "setup_required"},
};

}  // namespace qm::daemon::testing
