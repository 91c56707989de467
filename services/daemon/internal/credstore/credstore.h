// The API key as the process shell and the service core use it: a Store
// bound to one credential-store service name, whose Get reduces every
// failure to one of two answers a caller acts on.
//
//   auto store = credstore::New(install::Identity(install::Channel).keychain_service);
//   auto key = store->Get(ctx);
//   if (!key && base::Is(key.error(), credstore::ErrCredentialNotFound)) ... sign in
//   if (!key && base::Is(key.error(), credstore::ErrCredentialAccessDenied)) ... retry, degrade
//
// A Store keeps no state; it may be shared and called from any task.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace qm::credstore {

// "credstore: credential not found": no entry, or an entry with an empty key.
extern const base::Error ErrCredentialNotFound;
// "credstore: credential access denied": any other failure of the store,
// including no credential store being reachable at all.
extern const base::Error ErrCredentialAccessDenied;

class Store {
 public:
  virtual ~Store() = default;
  // Removes the entry; a missing entry counts as removed.
  virtual base::Result<void> Delete(const base::Context& ctx) = 0;
  // The key, or ErrCredentialNotFound, or ErrCredentialAccessDenied (the
  // store's own reason is not passed on).
  virtual base::Result<std::string> Get(const base::Context& ctx) = 0;
  // Creates or replaces the entry: keychain::SetForService's result as it is.
  virtual base::Result<void> Set(const base::Context& ctx, const std::string& key) = 0;
};

// A Store over the operating system's credential store for service. Does
// not touch the store.
std::unique_ptr<Store> New(std::string service);

}  // namespace qm::credstore
