// The event type names: the envelope's "type" for each kind of event.
#pragma once

#include <array>
#include <string_view>

namespace qm::contract {

// These texts travel as the envelope's type, so changing one changes what the cloud API receives.
// A new name also needs an entry in kEventTypes and a larger array size there: an entry beyond the
// size fails to compile, but a size larger than the list compiles and leaves empty names at the
// end.
inline constexpr std::string_view kEventDeckUpdated = "deck.updated";
inline constexpr std::string_view kEventDeckDeleted = "deck.deleted";
inline constexpr std::string_view kEventInventoryUpdated = "inventory.updated";
inline constexpr std::string_view kEventMasteryUpdated = "mastery.updated";
inline constexpr std::string_view kEventPeriodicUpdated = "periodic.updated";
inline constexpr std::string_view kEventCollectionUpdated = "collection.updated";
inline constexpr std::string_view kEventQuestProgress = "quest.progress";
inline constexpr std::string_view kEventQuestCompleted = "quest.completed";
inline constexpr std::string_view kEventMatchCompleted = "match.completed";
// Covers one game, numbered from 1 in its payload, where match.completed covers the whole match. A
// game cut off before its end is sent under this name too, with partial set, so the type alone
// does not prove that the game finished.
inline constexpr std::string_view kEventMatchGameEnded = "match.game_ended";
inline constexpr std::string_view kEventDraftPack = "draft.pack";
inline constexpr std::string_view kEventDraftPick = "draft.pick";
inline constexpr std::string_view kEventMatchStarted = "match.started";
inline constexpr std::string_view kEventPlayerAuthenticated = "player.authenticated";
inline constexpr std::string_view kEventPlayerRankUpdated = "player.rank_updated";
inline constexpr std::string_view kEventDraftStarted = "draft.started";
inline constexpr std::string_view kEventDraftCompleted = "draft.completed";
inline constexpr std::string_view kEventDraftAbandoned = "draft.abandoned";
inline constexpr std::string_view kEventDaemonHeartbeat = "daemon.heartbeat";
inline constexpr std::string_view kEventDaemonAuthFailed = "daemon.auth_failed";
inline constexpr std::string_view kEventDaemonKeychainError = "daemon.keychain_error";
inline constexpr std::string_view kEventDaemonWatchdogRebootstrap = "daemon.watchdog_rebootstrap";
inline constexpr std::string_view kEventKeychainMigrated = "keychain.migrated";
// The replay names put a colon where the other names have a dot, so a reader that groups types by
// the text before a dot must handle these four separately. A successful replay sends one
// replay:started and ends with replay:completed; replay:progress has no fixed count.
inline constexpr std::string_view kEventReplayStarted = "replay:started";
inline constexpr std::string_view kEventReplayProgress = "replay:progress";
inline constexpr std::string_view kEventReplayCompleted = "replay:completed";
inline constexpr std::string_view kEventReplayError = "replay:error";

// Every event type, in table order.
inline constexpr std::array<std::string_view, 27> kEventTypes = {
    kEventDeckUpdated,         kEventDeckDeleted,
    kEventInventoryUpdated,    kEventMasteryUpdated,
    kEventPeriodicUpdated,     kEventCollectionUpdated,
    kEventQuestProgress,       kEventQuestCompleted,
    kEventMatchCompleted,      kEventMatchGameEnded,
    kEventDraftPack,           kEventDraftPick,
    kEventMatchStarted,        kEventPlayerAuthenticated,
    kEventPlayerRankUpdated,   kEventDraftStarted,
    kEventDraftCompleted,      kEventDraftAbandoned,
    kEventDaemonHeartbeat,     kEventDaemonAuthFailed,
    kEventDaemonKeychainError, kEventDaemonWatchdogRebootstrap,
    kEventKeychainMigrated,    kEventReplayStarted,
    kEventReplayProgress,      kEventReplayCompleted,
    kEventReplayError,
};

}  // namespace qm::contract
