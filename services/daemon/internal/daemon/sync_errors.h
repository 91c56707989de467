// The outcomes of a collection sync that the tray tells apart, recognised
// through any number of wrappings with base::Is.
#pragma once

#include "pkg/base/error.h"

namespace qm::daemon {

// "collection scan suppressed by plausibility guard": the scan looked
// implausible and was not sent; the tray hints at the Collection screen.
extern const base::Error ErrScanSuppressed;
// "collection helper is running a stale build": the helper's version does
// not match the daemon's; syncs are refused.
extern const base::Error ErrHelperStale;
// "collection sync skipped: not authenticated": skipped without trying (no
// account, or collection access revoked); the tray shows nothing.
extern const base::Error ErrSyncSkippedUnauthenticated;

}  // namespace qm::daemon
