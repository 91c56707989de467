/*
 * Reads, writes and deletes the API key in a credential store under one fixed account, and copies
 * a key from the legacy service name to the stable one. Reads and writes go through the caller's
 * SecretStore functions where given, else to the platform. Errors are sorted into "missing" and
 * "failed" on the way out, and Get relies on that split to decide whether it may look at the
 * legacy entry.
 */
#include "services/daemon/internal/keychain/keychain.h"

#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "pkg/platform/secret_store.h"

namespace qm::keychain {

const base::Error ErrAPIKeyNotFound("keychain: api key not found");
// An alias, not a copy: base::Is finds the platform's error under either name.
const base::Error& ErrNoCredentialStore = platform::ErrNoSecretService;

namespace {

const std::string kAccountName(kAccount);

bool IsNotFound(const base::Error& err) { return base::Is(err, platform::ErrSecretNotFound); }

// Passes the store's error on untranslated, so callers can still test it with IsNotFound.
base::Result<std::string> GetSecret(const base::Context& ctx, const SecretStore& store,
                                    const std::string& service) {
  return store.get ? store.get(ctx, service, kAccountName)
                   : platform::SecretGet(ctx, service, kAccountName);
}

}  // namespace

base::Result<std::string> GetForService(const base::Context& ctx, const std::string& service,
                                        const SecretStore& store) {
  auto key = GetSecret(ctx, store, service);
  if (key) return key;
  if (IsNotFound(key.error())) return base::Fail(ErrAPIKeyNotFound);
  return base::Fail(base::Wrapf(key.error(), "keychain: get {}", base::Quote(service)));
}

base::Result<void> SetForService(const base::Context& ctx, const std::string& service,
                                 const std::string& key, const SecretStore& store) {
  // An empty std::function tests false; calling it would throw std::bad_function_call.
  auto r = store.set ? store.set(ctx, service, kAccountName, key)
                     : platform::SecretSet(ctx, service, kAccountName, key);
  if (!r) return base::Fail(base::Wrapf(r.error(), "keychain: set {}", base::Quote(service)));
  return {};
}

base::Result<void> DeleteForService(const base::Context& ctx, const std::string& service) {
  auto r = platform::SecretDelete(ctx, service, kAccountName);
  if (r) return r;
  if (IsNotFound(r.error())) return base::Fail(ErrAPIKeyNotFound);
  return base::Fail(base::Wrapf(r.error(), "keychain: delete {}", base::Quote(service)));
}

base::Result<GetResult> Get(const base::Context& ctx, const SecretStore& store) {
  const std::string stable(kStableService);
  const std::string legacy(kLegacyService);
  auto key = GetForService(ctx, stable, store);
  if (key) return GetResult{std::move(*key), false};
  // Only a missing stable entry leads on to the legacy one. If the store merely failed, a newer
  // key may exist under the stable name, and going on could return the legacy key in its place or
  // overwrite it.
  if (!base::Is(key.error(), ErrAPIKeyNotFound)) return base::Fail(key.error());

  auto old = GetSecret(ctx, store, legacy);
  if (!old) {
    if (!IsNotFound(old.error())) {
      base::Logf("[keychain] warn: could not read legacy entry {}: {} — falling through to re-auth",
                 base::Quote(legacy), old.error());
    }
    return base::Fail(ErrAPIKeyNotFound);
  }
  // SetForService takes the key by const reference, so *old is still whole and can be moved into
  // the result on both paths below.
  if (auto copied = SetForService(ctx, stable, *old, store); !copied) {
    base::Logf(
        "[keychain] warn: could not copy legacy keychain entry to {}: {} — proceeding with "
        "legacy key for this run",
        base::Quote(stable), copied.error());
    return GetResult{std::move(*old), false};
  }
  base::Logf(
      "[keychain] INFO: migrated keychain entry from {} to {} (legacy entry retained for "
      "downgrade safety)",
      base::Quote(legacy), base::Quote(stable));
  return GetResult{std::move(*old), true};
}

}  // namespace qm::keychain
