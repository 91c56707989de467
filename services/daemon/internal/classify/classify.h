// Entry classification: which kind of game message a log entry holds.
#pragma once

#include <string_view>

#include "services/daemon/internal/logreader/entry.h"

namespace qm::classify {

// The two classes that are log classes only, never event types.
inline constexpr std::string_view kClassCourseDeckSubmitted = "course.deck_submitted";
inline constexpr std::string_view kClassGREToClientEvent = "greToClientEvent";

// Names the entry's kind as the event type under which the service core
// routes it: one of "draft.pack", "draft.pick", "draft.completed",
// "draft.started", "match.completed", "match.started",
// "player.authenticated", "player.rank_updated", "mastery.updated",
// "inventory.updated", "quest.completed", "quest.progress",
// "collection.updated", "deck.updated", "course.deck_submitted",
// "periodic.updated", "greToClientEvent", or "" when no rule holds (and for
// an entry that is not JSON).
//
// An ordered list of rules decides, the first that holds wins: one message
// often carries keys that several rules look at. The result views a static
// string. Stateless apart from the quest reader's one-time warning; safe to
// call from any task. A request string it decodes stays with the entry for
// the payload parsers (LogEntry::RequestJSON).
std::string_view ClassifyEntry(const logreader::LogEntry& entry);

}  // namespace qm::classify
