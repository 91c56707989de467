// The API key in the operating system's credential store.
//
// One entry per service name, account "api-key", its secret the key's exact
// bytes. The store's "not found" becomes ErrAPIKeyNotFound; everything else
// is passed on wrapped with the step and the service name. Nothing is
// cached: every call asks the store, so a key set by another task or process
// is seen at the next read. Safe from any task; concurrent writes go to the
// store, where the last one wins.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace qm::keychain {

// "keychain: api key not found".
extern const base::Error ErrAPIKeyNotFound;

// Beneath a failure when no credential store can be reached at all
// (platform::ErrNoSecretService: no session bus, no service on it and none
// it can start); a store that is not running may still hold a key, and a
// locked or failing store is never this.
extern const base::Error& ErrNoCredentialStore;

// The detail (base::Error::As) of a run that ended because the key could not
// be read after all its retries, so the process's last words name the
// keychain only then.
struct UnavailableAfterRetries {};

inline constexpr std::string_view kAccount = "api-key";
// The stable channel's service name, which Get reads on every channel.
inline constexpr std::string_view kStableService = "com.quivermoss.daemon";
// The product's earlier service name: read and copied forward, never written.
inline constexpr std::string_view kLegacyService = "com.brackfen.daemon";

// The store's get and set. Get reports a missing entry as
// platform::ErrSecretNotFound.
using GetSecretFunc = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& service, const std::string& account)>;
using SetSecretFunc =
    std::function<base::Result<void>(const base::Context& ctx, const std::string& service,
                                     const std::string& account, const std::string& secret)>;

// The credential store the calls below use: the operating system's
// (platform/secret_store.h) for each function left empty; tests pass others
// to make the store fail.
struct SecretStore {
  GetSecretFunc get{};
  SetSecretFunc set{};
};

// The key stored under service. Fails with ErrAPIKeyNotFound when there is no
// entry, else with "keychain: get "<service>": <cause>".
base::Result<std::string> GetForService(const base::Context& ctx, const std::string& service,
                                        const SecretStore& store = {});

// Creates or replaces the entry of service. Fails with
// "keychain: set "<service>": <cause>", e.g. around the store's size error
// for a key over 2560 bytes or a service name of 512 bytes or more.
base::Result<void> SetForService(const base::Context& ctx, const std::string& service,
                                 const std::string& key, const SecretStore& store = {});

// Deletes the entry of service: ErrAPIKeyNotFound when there was none, else
// "keychain: delete "<service>": <cause>" on failure (ErrNoCredentialStore
// beneath it when there is no store; a locked entry is a failure).
base::Result<void> DeleteForService(const base::Context& ctx, const std::string& service);

struct GetResult {
  std::string key;
  bool migrated = false;  // the key was just copied from the legacy entry
};

// The key under kStableService, whatever the build's channel; when there is
// none, the legacy entry's key, copied forward to kStableService (the legacy
// entry stays). An existing stable entry is returned even when empty.
//   - stable entry unreadable (other than missing): "keychain: get
//     "com.quivermoss.daemon": <cause>";
//   - no legacy entry, or it cannot be read: ErrAPIKeyNotFound (a read
//     failure is logged as a warning first);
//   - the copy fails: logged, and the legacy key is returned with migrated
//     false (the copy is tried again at the next start).
base::Result<GetResult> Get(const base::Context& ctx, const SecretStore& store = {});

}  // namespace qm::keychain
