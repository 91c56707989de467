// The draft and hand advice endpoints' errors and the grade adapter.
//
// GET  /api/v1/drafts/<session>/current-pack  the pack on screen, rated, with the pick to make
// POST /api/v1/drafts/grade-pick              the grade of a pick already made
// POST /api/v1/drafts/win-probability         the predicted win rate of the pool so far
// GET  /api/v1/game/current-hand              the opening hand of an open mulligan window
//
// Pick numbers: current-pack answers "pick_number" counted from 1
// (CurrentPick + 1, as the player reads it), while grade-pick compares the
// request's "pick_number" and "pack_number" with the session's picks as the
// store keeps them, counted from 0. A client that echoes the first into the
// second grades the next pick. The web app is built against both, so both
// stay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/error.h"

namespace qm::localapi {

// "no recorded pick": grade-pick found no pick to grade (409 "no_recorded_pick").
extern const base::Error ErrNoRecordedPick;
// "draft state unavailable — daemon not fully initialised": no draft store is
// wired (503 "draft_state_unavailable").
extern const base::Error ErrDraftStateUnavailable;

namespace detail {

// A pack card's grade letter, or empty text (no rating, tombstoned, or "N/A"):
// grading::PackTier with the set's statistics passed one by one.
std::string PackTier(bool has_rating, std::optional<int64_t> gih_count, bool tombstoned, int n,
                     double rating, double mean, double sd);

}  // namespace detail

}  // namespace qm::localapi
