// The operating system's credential store: on Linux the Secret Service
// (gnome-keyring and the like) over D-Bus, through libsecret.
//
// An entry is one secret under a service name and an account name (the
// item's "service" and "account" attributes). The secret is kept as the
// exact bytes given. Every call is safe from any task and blocks on D-Bus
// until it answers or ctx ends (a locked collection may wait for the user
// to unlock it).
//
// There is no fallback: when no Secret Service can be reached (no session
// bus, nothing owning org.freedesktop.secrets, a locked or refused store)
// the call fails, and nothing is ever written anywhere else. A failure drops
// the process's connection to the service, which may be bound to a Secret
// Service that has gone (the keyring restarted), and the call is made once
// more on a fresh connection before it fails.
//
// libsecret is opened on the first call, not linked: a process that never
// uses the store maps none of it (nor GLib). When it cannot be opened every
// call fails with "secret service: cannot load libsecret-1.so.0: <reason>".
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace qm::platform {

// "secret store: not found": no entry under that service and account.
extern const base::Error ErrSecretNotFound;

// "secret store: no secret service": beneath a call's failure (whose text
// stays "secret service: <reason>") when there is no store to hold an entry:
// no session bus can be reached, the bus has no owner of
// org.freedesktop.secrets and none it could start, or libsecret cannot be
// loaded. Decided by asking the bus after the failure, not by its wording;
// a store that is there but locked, slow or refusing is never this.
extern const base::Error ErrNoSecretService;

// The limits of the credential stores the daemon supports, applied on
// every platform so an entry that works on one works on all.
inline constexpr size_t kMaxSecretBytes = 2560;
inline constexpr size_t kMaxServiceNameBytes = 511;

// The secret of the entry, or ErrSecretNotFound. Other failures read
// "secret service: <reason>"; an entry that exists but stays locked is
// "secret service: entry is locked". When ctx ends first, its error.
base::Result<std::string> SecretGet(const base::Context& ctx, const std::string& service,
                                    const std::string& account);

// Creates the entry or replaces its secret. A secret longer than
// kMaxSecretBytes fails with "secret store: secret of <n> bytes exceeds
// <limit> bytes", a service name longer than kMaxServiceNameBytes with
// "secret store: service name of <n> bytes exceeds <limit> bytes", both
// before the store is touched.
base::Result<void> SecretSet(const base::Context& ctx, const std::string& service,
                             const std::string& account, const std::string& secret);

// Deletes the entry, or fails with ErrSecretNotFound when there is none. An
// entry that stays locked after the unlock attempt is not deleted: "secret
// service: entry is locked".
base::Result<void> SecretDelete(const base::Context& ctx, const std::string& service,
                                const std::string& account);

namespace detail {
struct SecretLibrary;
// Opens the library file_name and binds the calls the store makes, or fails
// with "secret service: cannot load <file_name>: <reason>" (the loader's
// text, or "no <symbol>"), leaving nothing of it loaded.
base::Result<const SecretLibrary*> OpenSecretLibrary(const char* file_name);
}  // namespace detail

}  // namespace qm::platform
