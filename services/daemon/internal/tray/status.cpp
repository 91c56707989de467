/*
 * Turns a Status into its fixed text by using the enum value as an index into a constant table, so
 * the table's order must follow the enum's.
 */
#include "services/daemon/internal/tray/status.h"

#include <array>

namespace qm::tray {

namespace {

// Indexed by Status. U+26A0 stands without a variation selector.
constexpr std::array<std::string_view, 7> kLabels = {
    "\u25CC Starting...",
    "\u25CF Tracking",
    "\u25CC Waiting for Arena...",
    "\u2715 Error \u2014 check logs",
    "Keychain unavailable \u2014 unlock to continue",
    "\u26A0 Setup required \u2014 auth failed",
    "\u26A0 Sync issues \u2014 games may not be saving",
};

}  // namespace

std::string_view Label(Status status) {
  const int i = static_cast<int>(status);
  // Testing the signed value catches -1 as well as 7 before the cast to size_t.
  if (i < 0 || i >= static_cast<int>(kLabels.size())) return kLabels[0];
  return kLabels[static_cast<size_t>(i)];
}

}  // namespace qm::tray
