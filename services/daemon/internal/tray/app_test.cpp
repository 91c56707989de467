/*
 * Drives the tray menu's App through a recording FakeBackend and a fake clock, and checks the
 * titles, tooltips, visibility, queued clicks and log lines that result. Most tests build a
 * Harness, which runs App's event loop on its own thread. They then call setters directly, or send
 * clicks by item id and wait for an effect, because clicks are handled on another thread. Clicks
 * meant for the daemon land in small queues such as SyncNow(), which the tests read in the
 * service's place. Notices that flash a title block their caller until the fake clock moves or the
 * stop ends, so the tests either drive the clock or run the notice on a thread.
 */
#include "services/daemon/internal/tray/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>

#include "pkg/base/clock.h"
#include "pkg/base/log.h"
#include "pkg/testutil/drive_clock.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/tray/fake_backend.h"
#include "services/daemon/internal/tray/icons.h"

namespace qm::tray {
namespace {

using namespace std::chrono_literals;
using Entry = FakeBackend::Entry;

// The items in the order the menu adds them.
enum Item : ItemId {
  // Ids count up from 0 and separators take none, so kStatus is 4 although its row in Entries() is
  // 6. An item added to the menu needs its name at the same place here, or the names after it
  // would point at the wrong rows.
  kAbout,
  kCheckForUpdates,
  kUpdateAvailable,
  kMulligan,
  kStatus,
  kSyncIssues,
  kHelperStale,
  kLastSync,
  kSyncNow,
  kGrantAccess,
  kGrantAccessStatus,
  kTryAgain,
  kRetrySetup,
  kOpenApp,
  kQuit,
};

// An App on a recording backend and a fake clock, its event loop on a
// thread of its own.
struct Harness {
  // The label is apart from the channel because the two show up in different places, as the
  // staging test checks. The start time matters only to tests that read a clock text.
  explicit Harness(std::string channel = "stable", std::string label = "Quivermoss",
                   base::TimePoint start = base::FakeClock::DefaultStart())
      : clock(start) {
    // Has to come before NewWithLabel: the options below take stop as it is then, and the
    // Background context it holds until this line is not one that end_stop can end.
    std::tie(stop, end_stop) = base::WithCancel(base::Context::Background());
    app = NewWithLabel(
        "https://app.test//", "v0.7.0", std::move(label),
        [this](const std::string& url) -> base::Result<void> {
          // The callbacks may run on App's click loop while the test thread reads the same
          // vectors, so both sides take mu.
          std::lock_guard lock(mu);
          opened.push_back(url);
          return {};
        },
        [this] { on_quit_calls++; },
        {.backend = fake,
         .clock = &clock,
         .stop = stop,
         .report =
             [this](const base::Error& e) {
               std::lock_guard lock(mu);
               reports.push_back(e.message());
             },
         .channel = std::move(channel)});
  }
  // Without the Quit in Stop, the join in runner's own destructor would wait for a Run that
  // nothing ends.
  ~Harness() { Stop(); }

  // Returns once the backend reports ready, so a test may look at the menu straight away. An
  // ASSERT that fails in here leaves only this function, not the test that called it.
  void Start(std::function<void()> on_ready = nullptr) {
    runner = std::jthread([this, on_ready = std::move(on_ready)] { app->Run(on_ready); });
    ASSERT_TRUE(fake->WaitReady());
  }
  void Stop() {
    // A test may have ended Run and joined the thread itself, as the Quit test does; then there is
    // nothing left to do. This also makes a second Stop harmless.
    if (!runner.joinable()) return;
    app->Quit();
    runner.join();
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu);
    return opened;
  }
  // Clicks item and waits until the click loop has taken it.
  void Click(ItemId item, const std::function<bool()>& handled) {
    // Says only that the backend accepted the click. The effect comes later on the click loop, so
    // handled must test something that the click changes, such as a queue length or a title.
    ASSERT_TRUE(fake->Click(item));
    ASSERT_TRUE(testutil::WaitFor(handled));
  }
  std::string Title(ItemId item) const { return fake->Item(item).title; }
  bool Visible(ItemId item) const { return fake->Item(item).visible; }

  base::FakeClock clock;
  // The process's stop, which the test may end.
  base::Context stop = base::Context::Background();
  base::CancelFunc end_stop;
  // Shared between App, which draws on it, and the test, which reads back what was drawn.
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<std::string> reports;
  std::atomic<int> on_quit_calls{0};
  // Declared after the clock, the mutex and the vectors that its options and callbacks refer to,
  // so it is destroyed before them. runner comes later still, so the thread inside Run is gone
  // before App is.
  std::unique_ptr<App> app;
  std::jthread runner;
};

// How long f kept the fake clock moving.
base::Duration TimeTaken(base::FakeClock& clock, const std::function<void()>& f) {
  // Callers compare the result for equality with 2s or 3s, with no tolerance. Both are whole
  // multiples of the 10ms passed to DriveClock.
  const auto start = clock.SteadyNow();
  testutil::DriveClock(clock, f, 10ms);
  return clock.SteadyNow() - start;
}

std::string Hex(std::string_view s) {
  std::string out;
  // Going through unsigned char keeps bytes from 0x80 up as two digits: the first byte of a
  // label's symbol, 0xe2, gives "e2".
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST(TrayStatus, LabelsAreExactBytes) {
  struct Row {
    // A plain int, so that the table can also hold numbers that name no status. Those rows, -1, 7
    // and 1000, expect the same label as 0.
    int value;
    std::string_view label;
  } rows[] = {
      {0, "\xe2\x97\x8c Starting..."},
      {1, "\xe2\x97\x8f Tracking"},
      {2, "\xe2\x97\x8c Waiting for Arena..."},
      {3, "\xe2\x9c\x95 Error \xe2\x80\x94 check logs"},
      {4, "Keychain unavailable \xe2\x80\x94 unlock to continue"},
      // U+26A0 with no variation selector (EF B8 8F) after it.
      {5, "\xe2\x9a\xa0 Setup required \xe2\x80\x94 auth failed"},
      {6, "\xe2\x9a\xa0 Sync issues \xe2\x80\x94 games may not be saving"},
      {-1, "\xe2\x97\x8c Starting..."},
      {7, "\xe2\x97\x8c Starting..."},
      {1000, "\xe2\x97\x8c Starting..."},
  };
  for (const Row& row : rows) {
    // Compared as hex so that a failure shows the differing bytes, which matters for symbols that
    // look alike or for an invisible selector.
    EXPECT_EQ(Hex(Label(static_cast<Status>(row.value))), Hex(row.label)) << row.value;
  }
}

TEST(TrayIcons, TwoPngsOfTheirSizes) {
  for (auto [icon, size] : {std::pair{PlainIcon(), size_t{963}}, {BadgedIcon(), size_t{1291}}}) {
    // An ASSERT, since the checks below index up to byte 26 and pick the expected colour type by
    // this size.
    ASSERT_EQ(icon.size(), size);
    EXPECT_EQ(std::string(icon.begin(), icon.begin() + 8), "\x89PNG\r\n\x1a\n");
    // IHDR: 32 by 32, 8 bits; colour type 6 (RGBA) plain, 3 (palette) badged.
    EXPECT_EQ(Hex(std::string(icon.begin() + 16, icon.begin() + 26)),
              size == 963 ? "00000020000000200806" : "00000020000000200803");
  }
}

TEST(TrayClock, TwelveHourText) {
  // The inputs count hours from midnight UTC, so the zone is pinned to make the expected texts
  // show those same hours on a machine in any zone.
  testutil::ScopedTimeZone tz("UTC");
  const auto at = [](int h, int m) {
    return std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(h) +
           std::chrono::minutes(m);
  };
  // The hour has no leading zero but the minutes do: 21:05 becomes 21 - 12 = 9 with "05". The two
  // special hours are 0, shown as 12 AM, and 12, shown as 12 PM.
  EXPECT_EQ(FormatClock12(at(21, 5)), "9:05 PM");
  EXPECT_EQ(FormatClock12(at(0, 7)), "12:07 AM");
  EXPECT_EQ(FormatClock12(at(12, 30)), "12:30 PM");
  EXPECT_EQ(FormatClock12(at(11, 59)), "11:59 AM");
}

TEST(TrayMenu, OrderTitlesTooltipsAndStatesOnStable) {
  base::LogCapture logs;
  Harness h;
  // The status has to survive until the menu is built: the status row below expects the error
  // text, not the starting one.
  h.app->SetStatus(StatusError);  // before the menu exists
  h.Start();

  // The loop below compares all fields but id, so the ids given here and in sep have no effect;
  // the position in the list is what counts.
  const auto item = [](std::string title, std::string tooltip, bool enabled, bool visible) {
    return Entry{.separator = false,
                 .id = 0,
                 .title = std::move(title),
                 .tooltip = std::move(tooltip),
                 .enabled = enabled,
                 .visible = visible};
  };
  const Entry sep{
      .separator = true, .id = -1, .title = "", .tooltip = "", .enabled = true, .visible = true};
  // Rows that apply only in some state are present from the start but hidden, so showing one later
  // moves no other row. With no helper installed yet, Grant Access is visible and Sync Now is not.
  const std::vector<Entry> want = {
      item("Quivermoss Daemon v0.7.0", "Running version", false, true),
      item("Check for Updates", "Check for a newer Quivermoss daemon version", true, true),
      item("Update available", "A new daemon version is available", true, false),
      sep,
      item("", "", true, false),
      sep,
      item("\u2715 Error \u2014 check logs", "Daemon status", false, true),
      item("Last saved: \u2014", "", false, false),
      item("Helper out of date \u2014 please reinstall Quivermoss", "", false, false),
      sep,
      item("Collection: never synced", "", false, true),
      item("Sync Now", "Read collection from MTGA", true, false),
      item("Grant Access\u2026", "Install the collection helper (requires admin password)", true,
           true),
      item("", "", false, false),
      item("Try Again", "Retry reading from macOS keychain", true, false),
      item("Retry Setup\u2026", "Re-open setup page and retry authentication", true, false),
      sep,
      item("Open Quivermoss", "Open the Quivermoss web app", true, true),
      sep,
      item("Quit", "Stop the Quivermoss daemon", true, true),
  };
  const std::vector<Entry> got = h.fake->Entries();
  // Stops here on a mismatch, because the loop runs to got's size and would otherwise read past
  // the end of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].separator, want[i].separator);
    EXPECT_EQ(got[i].title, want[i].title);
    EXPECT_EQ(got[i].tooltip, want[i].tooltip);
    EXPECT_EQ(got[i].enabled, want[i].enabled);
    EXPECT_EQ(got[i].visible, want[i].visible);
  }
  EXPECT_EQ(h.fake->IconSize(), 963u);
  EXPECT_EQ(h.fake->Tooltip(), "Quivermoss");
  EXPECT_TRUE(
      logs.Contains("[tray] setup: entering onReady (channel=stable label=\"Quivermoss\")"));
  EXPECT_TRUE(
      logs.Contains("[tray] setup: activation policy set OK -> Accessory (icon can render)"));
  EXPECT_TRUE(logs.Contains("[tray] setup: icon set (963 bytes)"));
}

TEST(TrayMenu, StagingHasTheBadgedIcon) {
  base::LogCapture logs;
  Harness h("staging", "Quivermoss (Staging)");
  h.Start();
  // The size tells which icon was handed over: 1291 bytes is the badged one and 963 the plain one,
  // as TwoPngsOfTheirSizes checks.
  EXPECT_EQ(h.fake->IconSize(), 1291u);
  EXPECT_EQ(h.Title(kAbout), "Quivermoss (Staging) Daemon v0.7.0");
  EXPECT_TRUE(logs.Contains(
      "[tray] setup: entering onReady (channel=staging label=\"Quivermoss (Staging)\")"));
  EXPECT_TRUE(logs.Contains("[tray] setup: icon set (1291 bytes)"));
}

// The set-up lines of a shown icon only where one shows: the headless
// backend and a desktop without a tray host have said otherwise just
// before. The icon is still handed over, for a host that starts later.
TEST(TrayMenu, IconLinesOnlyWhereAnIconShows) {
  const std::vector<std::string> icon_lines = {
      "[tray] setup: activation policy set OK -> Accessory (icon can render)",
      "[tray] setup: icon set (963 bytes)"};
  struct Row {
    const char* name;
    // A factory rather than a ready backend, so that each one is made inside the loop after the
    // LogCapture, and lines logged while it is built are captured too.
    std::function<std::shared_ptr<Backend>()> backend;
    bool icon_lines;
  };
  const Row rows[] = {
      {"a tray host shows it", [] { return std::make_shared<FakeBackend>(true); }, true},
      {"no tray host", [] { return std::make_shared<FakeBackend>(false); }, false},
      {"headless", [] { return std::shared_ptr<Backend>(NewHeadlessBackend()); }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    base::LogCapture logs;
    auto backend = r.backend();
    // Built by hand because Harness always uses its own FakeBackend, while here the backend is
    // what varies.
    auto app = NewWithLabel("https://app.test", "v1", "Quivermoss", nullptr, nullptr,
                            {.backend = backend, .channel = "stable"});
    std::atomic<bool> ready{false};
    std::jthread runner([&] { app->Run([&] { ready = true; }); });
    // The ready callback is the one signal all three backends share; WaitReady belongs to the fake
    // alone.
    ASSERT_TRUE(testutil::WaitFor([&] { return ready.load(); }));
    app->Quit();
    runner.join();
    EXPECT_TRUE(
        logs.Contains("[tray] setup: entering onReady (channel=stable label=\"Quivermoss\")"));
    for (const std::string& line : icon_lines) EXPECT_EQ(logs.Contains(line), r.icon_lines) << line;
    // The headless backend is no FakeBackend, so the cast gives null and the size check is
    // skipped. Both fakes go through it, including the one without a tray host.
    if (auto* fake = dynamic_cast<FakeBackend*>(backend.get())) {
      EXPECT_EQ(fake->IconSize(), 963u);
    }
  }
}

TEST(TrayRun, ReadyCallbackRunsAfterTheMenuAndQuitEndsRun) {
  Harness h;
  std::atomic<bool> had_menu{false};
  h.Start([&] {
    // 20 rows are the 15 items of Item plus 5 separators. Counting them inside the callback proves
    // that the menu was complete before the callback ran.
    had_menu = h.fake->Entries().size() == 20;
    h.app->SetStatus(StatusTracking);
  });
  // Read with no further wait, so this relies on Start returning only after the ready callback has
  // finished.
  EXPECT_TRUE(had_menu);
  EXPECT_EQ(h.Title(kStatus), "\u25CF Tracking");

  std::vector<std::string> order;
  h.app->SetBeforeQuit([&] { order.push_back("before quit"); });
  ASSERT_TRUE(h.fake->Click(kQuit));
  // Joined directly instead of through Stop, which would call Quit itself and hide a click that
  // failed to end Run.
  h.runner.join();
  EXPECT_EQ(order, std::vector<std::string>{"before quit"});
  EXPECT_EQ(h.on_quit_calls, 1);
  // Run has already returned here, so this call also covers a Quit that comes after the end of the
  // loop.
  h.app->Quit();  // a second Quit does nothing
}

// A backend whose event loop never gets ready.
class StuckBackend final : public HeadlessBackend {
 public:
  StuckBackend() : HeadlessBackend(false) {}
  void Run(std::function<void()>, std::function<void()> on_exit,
           std::function<void(ItemId)>) override {
    // Drops App's ready callback but passes on_exit along, so the loop can still end on Quit
    // without ever having reported ready.
    HeadlessBackend::Run(nullptr, std::move(on_exit), nullptr);
  }
};

TEST(TrayRun, ReadyWatchdogLogsOnceAfterTenSeconds) {
  constexpr std::string_view kLine =
      "[tray] onReady has not fired 10s after App.Run was entered; the daemon service has not "
      "started (it starts inside onReady). Possible causes: this process has no GUI "
      "(WindowServer) session, or the tray library's run loop is wedged.";
  // Both cases go through the same clock steps, so the ready run shows that the line stays away
  // because of readiness and not because of timing.
  for (bool ready : {false, true}) {
    SCOPED_TRACE(ready);
    base::LogCapture logs;
    base::FakeClock clock;
    std::shared_ptr<Backend> backend =
        ready ? std::shared_ptr<Backend>(std::make_shared<FakeBackend>())
              : std::make_shared<StuckBackend>();
    auto app = NewWithLabel("https://app.test", "v1", "Q", nullptr, nullptr,
                            {.backend = backend, .clock = &clock});
    std::jthread runner([&] { app->Run(nullptr); });
    if (ready) {
      ASSERT_TRUE(std::static_pointer_cast<FakeBackend>(backend)->WaitReady());
    } else {
      // There is no ready signal to wait for, so this waits until a timer is set on the fake
      // clock. Advancing sooner would let the timer start late, and it would then not be due at
      // exactly 10s.
      ASSERT_TRUE(clock.WaitForTimers(1));
    }
    // One millisecond short of the limit: 9999ms + 1ms = 10s. The further 60s show that the line
    // is not repeated.
    clock.Advance(9999ms);
    EXPECT_FALSE(logs.Contains("onReady has not fired"));
    clock.Advance(1ms);
    clock.Advance(60s);
    int lines = 0;
    // Counts messages equal to the whole line; each comparison adds 0 or 1.
    for (const auto& m : logs.Messages()) lines += m == kLine;
    EXPECT_EQ(lines, ready ? 0 : 1);
    // Needed before the scope ends, where runner's destructor joins the thread that is inside Run.
    app->Quit();
  }
}

TEST(TraySyncNow, InFlightClickDoesNothingAndResultReleasesIt) {
  Harness h;
  h.Start();
  // Swaps the two rows: Sync Now appears and Grant Access goes.
  h.app->SetHelperInstalled(true);
  ASSERT_TRUE(h.Visible(kSyncNow));
  ASSERT_FALSE(h.Visible(kGrantAccess));

  h.Click(kSyncNow, [&] { return h.app->SyncNow()->Len() == 1; });
  EXPECT_EQ(h.Title(kSyncNow), "Syncing...");
  // Emptying the queue does not end the sync. The title stays at "Syncing..." until
  // NotifySyncResult is called, as the history below shows.
  ASSERT_TRUE(h.app->SyncNow()->TryRecv());  // the service took it

  // The call blocks while "Synced" is showing, then restores the title, so the time it takes is
  // the length of the flash.
  EXPECT_EQ(TimeTaken(h.clock, [&] { h.app->NotifySyncResult(std::nullopt); }), 2s);
  EXPECT_EQ(h.fake->TitleHistory(kSyncNow),
            (std::vector<std::string>{"Sync Now", "Syncing...", "Synced", "Sync Now"}));

  // Released: the next click goes through.
  h.Click(kSyncNow, [&] { return h.app->SyncNow()->Len() == 1; });
  EXPECT_EQ(h.Title(kSyncNow), "Syncing...");
  ASSERT_TRUE(h.app->SyncNow()->TryRecv());

  // A click while that one is in flight: nothing at all. The loop picks
  // among waiting clicks at random, so it may take this one after the later
  // one; nothing releases the sync afterwards, so either order shows nothing.
  h.fake->Click(kSyncNow);
  // An ignored click leaves nothing to wait for, so a second click with a visible effect shows
  // that the loop is still taking clicks.
  h.fake->Click(kCheckForUpdates);
  ASSERT_TRUE(testutil::WaitFor([&] { return h.app->CheckForUpdates()->Len() == 1; }));
  // The queue was emptied above, so a length of 0 means that the ignored click sent nothing.
  EXPECT_EQ(h.app->SyncNow()->Len(), 0u);
  EXPECT_EQ(
      h.fake->TitleHistory(kSyncNow),
      (std::vector<std::string>{"Sync Now", "Syncing...", "Synced", "Sync Now", "Syncing..."}));
}

TEST(TraySyncNow, FullQueueRestoresTheTitleAndQueuesNothing) {
  Harness h;
  h.Start();
  ASSERT_TRUE(h.app->SyncNow()->TrySend({}));  // an earlier click still unhandled
  // Waits on the title history because the queue length stays at 1 throughout and would tell
  // nothing. Sync Now is hidden here, with no helper installed, but the fake delivers clicks to
  // hidden items as well.
  h.Click(kSyncNow, [&] { return h.fake->TitleHistory(kSyncNow).size() == 3; });
  EXPECT_EQ(h.fake->TitleHistory(kSyncNow),
            (std::vector<std::string>{"Sync Now", "Syncing...", "Sync Now"}));
  EXPECT_EQ(h.app->SyncNow()->Len(), 1u);
  // Not left in flight: once the queue is free a click goes through.
  ASSERT_TRUE(h.app->SyncNow()->TryRecv());
  h.Click(kSyncNow, [&] { return h.app->SyncNow()->Len() == 1; });
}

TEST(TraySyncNow, ResultTitlesTooltipsAndWaits) {
  // Both are built here from their text alone, so App has to recognise them by content and not by
  // sharing an object with the service. The rows wrap them to check that added context does not
  // get in the way.
  const base::Error suppressed("collection scan suppressed by plausibility guard");
  const base::Error skipped("collection sync skipped: not authenticated");
  // titles and tooltips are whole histories from the building of the menu, so the first element is
  // the initial text and a list of one means that nothing changed. waits is how long the notice
  // blocks, 0s meaning not at all.
  struct Row {
    std::string name;
    std::optional<base::Error> err;
    std::vector<std::string> titles;
    std::vector<std::string> tooltips;
    base::Duration waits;
  } rows[] = {
      {"success",
       std::nullopt,
       {"Sync Now", "Synced", "Sync Now"},
       {"Read collection from MTGA"},
       2s},
      {"scan suppressed, wrapped",
       base::Wrap(suppressed,
                  "collection scan returned 12 cards (below floor 500) — sync "
                  "suppressed to prevent data loss"),
       {"Sync Now", "Sync failed", "Sync Now"},
       {"Read collection from MTGA", "Open your Collection screen in MTGA, then sync again",
        "Read collection from MTGA"},
       3s},
      {"skipped, wrapped",
       base::Wrap(skipped, "sync"),
       {"Sync Now"},
       {"Read collection from MTGA"},
       0s},
      {"other error",
       base::Error("scan: helper gone"),
       {"Sync Now", "Sync failed", "Sync Now"},
       {"Read collection from MTGA"},
       3s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new Harness for each row, since the recorded histories only grow and would otherwise carry
    // over from the row before.
    Harness h;
    h.Start();
    if (row.waits == 0s) {
      h.app->NotifySyncResult(row.err);  // returns at once: no clock needed
    } else {
      EXPECT_EQ(TimeTaken(h.clock, [&] { h.app->NotifySyncResult(row.err); }), row.waits);
    }
    EXPECT_EQ(h.fake->TitleHistory(kSyncNow), row.titles);
    EXPECT_EQ(h.fake->TooltipHistory(kSyncNow), row.tooltips);
    // The in-flight flag is clear either way.
    h.Click(kSyncNow, [&] { return h.app->SyncNow()->Len() == 1; });
  }
}

TEST(TrayUpdates, AvailableFailedAndCleared) {
  Harness h;
  h.Start();
  const std::string offer =
      "Update available: v1.2.0 \u2014 Click to Install (unverified by Microsoft \u2014 beta)";
  // Each spelling must yield a single lower-case "v": "1.2.0" gains one, "v1.2.0" keeps its own
  // and "V1.2.0" has it lowered.
  for (std::string version : {"1.2.0", "v1.2.0", "V1.2.0"}) {
    h.app->NotifyUpdateAvailable(version, "https://dl.test/x");
    EXPECT_EQ(h.Title(kUpdateAvailable), offer) << version;
  }
  EXPECT_TRUE(h.Visible(kUpdateAvailable));
  h.Click(kUpdateAvailable, [&] { return h.app->InstallUpdate()->Len() == 1; });
  ASSERT_TRUE(h.app->InstallUpdate()->TryRecv());

  // Switches what a click on this row does: from queueing an install to opening the download page.
  h.app->SetUpdateFailed("verify: checksum mismatch");
  EXPECT_EQ(h.Title(kUpdateAvailable), "Update failed \u2014 Click for details");
  EXPECT_EQ(h.fake->Item(kUpdateAvailable).tooltip, "verify: checksum mismatch");
  h.Click(kUpdateAvailable, [&] { return h.Opened().size() == 1; });
  // The base address given to App ends in two slashes, and both are gone before the path is added.
  // Open Quivermoss, by contrast, opens it exactly as given.
  EXPECT_EQ(h.Opened().back(), "https://app.test/download");

  // Cleared: hidden with its old title, still in failure mode.
  h.app->ClearUpdateAvailable();
  EXPECT_EQ(h.Title(kUpdateAvailable), "Update available");
  EXPECT_FALSE(h.Visible(kUpdateAvailable));
  EXPECT_EQ(h.fake->Item(kUpdateAvailable).tooltip, "verify: checksum mismatch");
  h.Click(kUpdateAvailable, [&] { return h.Opened().size() == 2; });
  // Together with the second opened page this shows that clearing the offer did not go back to
  // install mode.
  EXPECT_EQ(h.app->InstallUpdate()->Len(), 0u);

  // A new offer returns to install mode.
  h.app->NotifyUpdateAvailable("1.3.0", "");
  h.Click(kUpdateAvailable, [&] { return h.app->InstallUpdate()->Len() == 1; });
  // Still the two pages opened before, so the click on the new offer queued an install and opened
  // nothing.
  EXPECT_EQ(h.Opened().size(), 2u);
}

TEST(TrayUpdates, CheckClickResultAndLastCheckTooltip) {
  testutil::ScopedTimeZone tz("UTC");
  // The fake clock's wall time starts at 21:05 UTC.
  Harness h("stable", "Quivermoss",
            std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 21h + 5min);
  h.Start();
  h.Click(kCheckForUpdates, [&] { return h.app->CheckForUpdates()->Len() == 1; });

  // Success shows for 2s and failure for 3s, the same lengths as for Sync Now.
  EXPECT_EQ(TimeTaken(h.clock, [&] { h.app->NotifyCheckForUpdatesResult(std::nullopt); }), 2s);
  EXPECT_EQ(TimeTaken(h.clock, [&] { h.app->NotifyCheckForUpdatesResult(base::Error("offline")); }),
            3s);
  EXPECT_EQ(
      h.fake->TitleHistory(kCheckForUpdates),
      (std::vector<std::string>{"Check for Updates", "Checked for updates", "Check for Updates",
                                "Check failed \u2014 try again", "Check for Updates"}));

  // The start time is 21:05:00 and the two notices took 5s, so even a wall time that moved with
  // them reads 21:05:05 and still gives "9:05 PM".
  h.app->SetLastUpdateCheckResult(std::nullopt);
  EXPECT_EQ(h.fake->Item(kCheckForUpdates).tooltip, "Last checked: 9:05 PM");
  h.app->SetLastUpdateCheckResult(base::Error("fetch: timeout"));
  EXPECT_EQ(h.fake->Item(kCheckForUpdates).tooltip, "Last check failed at 9:05 PM: fetch: timeout");
}

// A stop cuts a notice's wait: it ends as soon as the process's stop does,
// with the item's title restored and Sync Now released, so that a stop
// right after Sync Now or Check for Updates is as quick as one without;
// once stopped, a notice does not wait at all.
TEST(TrayNotices, AStopCutsTheirWaitShort) {
  struct Row {
    const char* name;
    std::function<void(App&)> notify;
    ItemId item;
    std::string restored;
  };
  const Row rows[] = {
      {"Synced", [](App& a) { a.NotifySyncResult(std::nullopt); }, kSyncNow, "Sync Now"},
      {"Sync failed", [](App& a) { a.NotifySyncResult(base::Error("scan: helper gone")); },
       kSyncNow, "Sync Now"},
      {"Checked for updates", [](App& a) { a.NotifyCheckForUpdatesResult(std::nullopt); },
       kCheckForUpdates, "Check for Updates"},
      {"Check failed", [](App& a) { a.NotifyCheckForUpdatesResult(base::Error("offline")); },
       kCheckForUpdates, "Check for Updates"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.Start();
    h.app->SetHelperInstalled(true);
    const auto start = h.clock.SteadyNow();
    std::atomic<bool> done{false};
    // The notice blocks its caller, so it needs a thread of its own while the test ends the stop.
    std::jthread notice([&] {
      row.notify(*h.app);
      done = true;
    });
    ASSERT_TRUE(h.clock.WaitForTimers(1));  // the flash is showing
    EXPECT_FALSE(done);
    h.end_stop();
    ASSERT_TRUE(testutil::WaitFor([&] { return done.load(); }));
    // Nothing in this test advances the clock, so only the stop can have ended the wait.
    EXPECT_EQ(h.clock.SteadyNow(), start) << "no time passed on the clock";
    EXPECT_EQ(h.Title(row.item), row.restored);
    // Called on the test thread itself: if it still waited for the clock, this line would never
    // return.
    row.notify(*h.app);  // after the stop: at once
    EXPECT_EQ(h.Title(row.item), row.restored);
    if (row.item == kSyncNow) {
      // The stop ends the notices but not the click loop, which goes on handling clicks until
      // Quit.
      h.Click(kSyncNow, [&] { return h.app->SyncNow()->Len() == 1; });  // released
    }
  }
}

TEST(TrayCollection, LastSyncLinesAndHelperItems) {
  testutil::ScopedTimeZone tz("UTC");
  Harness h;
  h.Start();
  // One call updates two rows, the collection line and the hidden last-saved line. 7 minutes past
  // midnight reads as 12:07 AM.
  h.app->SetLastSync(std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 7min);
  EXPECT_EQ(h.Title(kLastSync), "Collection: synced 12:07 AM");
  EXPECT_EQ(h.Title(kSyncIssues), "Last saved: 12:07 AM");
  // A default TimePoint stands for no sync at all: one row goes back to "never synced" and the
  // other to a dash.
  h.app->SetLastSync(base::TimePoint{});
  EXPECT_EQ(h.Title(kLastSync), "Collection: never synced");
  EXPECT_EQ(h.Title(kSyncIssues), "Last saved: \u2014");

  h.app->SetHelperStale(true);
  EXPECT_TRUE(h.Visible(kHelperStale));
  h.app->SetHelperStale(false);
  EXPECT_FALSE(h.Visible(kHelperStale));

  h.app->NotifyGrantAccessResult("Grant Access isn't supported on windows",
                                 "The collection helper reads MTGA memory through macOS and is "
                                 "only available on macOS.");
  EXPECT_TRUE(h.Visible(kGrantAccessStatus));
  EXPECT_EQ(h.Title(kGrantAccessStatus), "Grant Access isn't supported on windows");
  // Installing the helper hides the Grant Access row and also the message left by an earlier
  // attempt, then shows Sync Now.
  h.app->SetHelperInstalled(true);
  EXPECT_FALSE(h.Visible(kGrantAccessStatus));
  EXPECT_FALSE(h.Visible(kGrantAccess));
  EXPECT_TRUE(h.Visible(kSyncNow));
  h.app->SetHelperInstalled(false);
  EXPECT_TRUE(h.Visible(kGrantAccess));
  EXPECT_FALSE(h.Visible(kSyncNow));
  h.app->NotifyGrantAccessResult("x", "y");
  h.app->NotifyGrantAccessResult("", "");
  EXPECT_FALSE(h.Visible(kGrantAccessStatus));
}

TEST(TrayCollection, GrantAccessClicksAndTheDroppedClickLine) {
  base::LogCapture logs;
  Harness h;
  h.Start();
  h.Click(kGrantAccess, [&] { return h.app->GrantAccess()->Len() == 1; });
  EXPECT_TRUE(logs.Contains("[tray] Grant Access\u2026 clicked"));
  EXPECT_FALSE(logs.Contains("dropped"));
  // The first click is left in the queue, which holds just one, so this one cannot be queued. It
  // leaves only a log line, and that is what the wait looks for.
  h.Click(kGrantAccess, [&] {
    return logs.Contains(
        "[tray] Grant Access click dropped: an earlier click is still unhandled by the daemon");
  });
  EXPECT_EQ(h.app->GrantAccess()->Len(), 1u);
}

TEST(TrayClicks, OpenRetrySetupAndTryAgain) {
  Harness h;
  h.Start();
  h.Click(kOpenApp, [&] { return h.Opened().size() == 1; });
  // The trailing slashes are kept, unlike in the address of the download page.
  EXPECT_EQ(h.Opened()[0], "https://app.test//");
  h.Click(kRetrySetup, [&] { return h.app->RetrySetup()->Len() == 1; });
  h.Click(kTryAgain, [&] { return h.app->TryAgainCh()->Len() == 1; });
  // Both accessors give the same queue, so a click taken through one is gone from the other.
  EXPECT_EQ(h.app->TryAgain(), h.app->TryAgainCh());
}

TEST(TrayClicks, FaultInTheLoopIsReportedAndSettersGoOn) {
  base::LogCapture logs;
  Harness h;
  h.Start();
  // The hook runs on the click loop when Quit is clicked, which makes it a simple way to raise an
  // exception there.
  h.app->SetBeforeQuit([] { throw std::runtime_error("hook broke"); });
  h.Click(kQuit, [&] {
    std::lock_guard lock(h.mu);
    return !h.reports.empty();
  });
  EXPECT_EQ(h.reports[0], "hook broke");
  EXPECT_TRUE(logs.Contains("[daemon] goroutine panic name=tray-loop err=hook broke"));
  // Setters act on the backend without help from the click loop, so the menu stays current after
  // the loop has failed.
  h.app->SetStatus(StatusTracking);
  EXPECT_EQ(h.Title(kStatus), "\u25CF Tracking");
}

TEST(TrayStatus, Precedence) {
  using Step = std::function<void(App&)>;
  // Steps run in order from StatusTracking, and the flags give the visibility of kSyncIssues,
  // kTryAgain and kRetrySetup. Try Again goes with a keychain or run error, Retry Setup with
  // required setup. The last-saved line depends on the path and not only on the final status: it
  // shows when sync degrades while tracking, but not when degraded is reached by leaving the wait.
  struct Row {
    std::string name;
    std::vector<Step> steps;
    Status status;
    bool last_saved_shown;
    bool try_again_shown;
    bool retry_setup_shown;
  } rows[] = {
      {"degraded while tracking shows the last-saved line",
       {[](App& a) { a.SetSyncDegraded(true); }},
       StatusSyncDegraded,
       true,
       false,
       false},
      {"healthy again",
       {[](App& a) { a.SetSyncDegraded(true); }, [](App& a) { a.SetSyncDegraded(false); }},
       StatusTracking,
       false,
       false,
       false},
      {"degraded while waiting keeps waiting",
       {[](App& a) { a.SetWaitingForArena(true); }, [](App& a) { a.SetSyncDegraded(true); }},
       StatusWaitingForArena,
       false,
       false,
       false},
      {"leaving the wait picks degraded without the line",
       {[](App& a) { a.SetWaitingForArena(true); }, [](App& a) { a.SetSyncDegraded(true); },
        [](App& a) { a.SetWaitingForArena(false); }},
       StatusSyncDegraded,
       false,
       false,
       false},
      {"setup required",
       {[](App& a) { a.SetSetupRequired(true); }},
       StatusSetupRequired,
       false,
       false,
       true},
      {"setup cleared",
       {[](App& a) { a.SetSetupRequired(true); }, [](App& a) { a.SetSetupRequired(false); }},
       StatusTracking,
       false,
       false,
       false},
      {"setup cleared while waiting leaves the wait",
       {[](App& a) { a.SetWaitingForArena(true); }, [](App& a) { a.SetSetupRequired(false); }},
       StatusWaitingForArena,
       false,
       false,
       false},
      {"keychain unavailable",
       {[](App& a) { a.SetKeychainError(true); }},
       StatusKeychainUnavailable,
       false,
       true,
       false},
      {"keychain readable again",
       {[](App& a) { a.SetKeychainError(true); }, [](App& a) { a.SetKeychainError(false); }},
       StatusTracking,
       false,
       false,
       false},
      {"keychain readable again while degraded",
       {[](App& a) { a.SetSyncDegraded(true); }, [](App& a) { a.SetKeychainError(true); },
        [](App& a) { a.SetKeychainError(false); }},
       StatusSyncDegraded,
       true,
       false,
       false},
      {"keychain false leaves another status",
       {[](App& a) { a.SetRunError(); }, [](App& a) { a.SetKeychainError(false); }},
       StatusError,
       false,
       false,
       false},
      {"run error", {[](App& a) { a.SetRunError(); }}, StatusError, false, true, false},
      {"run stopped",
       {[](App& a) { a.SetRunError(); }, [](App& a) { a.SetRunStopped(); }},
       StatusError,
       false,
       false,
       false},
      {"connected",
       {[](App& a) { a.SetRunError(); }, [](App& a) { a.SetConnected(); }},
       StatusTracking,
       false,
       false,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    // Set from the ready callback so that each row's steps begin at Tracking and not at the
    // starting status.
    h.Start([&] { h.app->SetStatus(StatusTracking); });
    for (const Step& step : row.steps) step(*h.app);
    EXPECT_EQ(h.app->CurrentStatus(), row.status);
    // Checks that the visible title follows the stored status, since the two could drift apart.
    EXPECT_EQ(h.Title(kStatus), Label(row.status));
    EXPECT_EQ(h.Visible(kSyncIssues), row.last_saved_shown);
    EXPECT_EQ(h.Visible(kTryAgain), row.try_again_shown);
    EXPECT_EQ(h.Visible(kRetrySetup), row.retry_setup_shown);
  }
}

TEST(TrayStatus, EachChangeLogsOneLine) {
  base::LogCapture logs;
  Harness h;
  h.Start([&] { h.app->SetStatus(StatusTracking); });
  h.app->SetStatus(StatusTracking);  // no change, no line
  h.app->SetWaitingForArena(true);
  h.app->SetWaitingForArena(false);
  std::vector<std::string> lines;
  // Other lines are logged during set-up, so only those with the status prefix are kept. Four
  // calls that set a status give three lines, because the second one repeats Tracking.
  for (const std::string& m : logs.Messages()) {
    if (m.starts_with("[tray] status: ")) lines.push_back(m);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"[tray] status: \u25cf Tracking",
                                             "[tray] status: \u25cc Waiting for Arena...",
                                             "[tray] status: \u25cf Tracking"}));
}

TEST(TrayMulligan, WordsExpandAndCollapse) {
  // Filled in while still mutable, then returned as a pointer to const, the form in which App
  // takes it.
  const auto eval = [](std::string rec) {
    auto e = std::make_shared<mulligan::Evaluation>();
    e->recommendation = std::move(rec);
    e->rationale = "Two lands and cheap spells.";
    return std::shared_ptr<const mulligan::Evaluation>(e);
  };
  struct Row {
    // The recommendation "mulligan" is shown as SHIP, and a word that is not known, such as
    // "maybe", as CLOSE.
    std::string recommendation, word;
  } rows[] = {{"keep", "KEEP"}, {"mulligan", "SHIP"}, {"close", "CLOSE"}, {"maybe", "CLOSE"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.recommendation);
    Harness h;
    h.Start();
    // Starts after the menu is up, so the set-up lines are not in it and the whole list can be
    // compared with a single line.
    base::LogCapture log;
    h.app->ShowMulliganRecommendation(eval(row.recommendation));
    EXPECT_EQ(h.Title(kMulligan), "Mulligan: " + row.word);
    // Logged too, for a run without a tray icon.
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"[tray] Mulligan: " + row.word});
    EXPECT_EQ(h.fake->Item(kMulligan).tooltip, "Two lands and cheap spells.");
    EXPECT_TRUE(h.Visible(kMulligan));
    // The dash appears only in the expanded title, so finding it means that the click has been
    // handled. The next click folds the title again.
    h.Click(kMulligan, [&] { return h.Title(kMulligan).find(" \u2014 ") != std::string::npos; });
    EXPECT_EQ(h.Title(kMulligan), "Mulligan: " + row.word + " \u2014 Two lands and cheap spells.");
    h.Click(kMulligan, [&] { return h.Title(kMulligan) == "Mulligan: " + row.word; });
    // A fresh evaluation shows collapsed.
    h.Click(kMulligan, [&] { return h.Title(kMulligan).find(" \u2014 ") != std::string::npos; });
    // Called while the title is expanded, so a collapsed title afterwards means that the new
    // evaluation reset it.
    h.app->ShowMulliganRecommendation(eval(row.recommendation));
    EXPECT_EQ(h.Title(kMulligan), "Mulligan: " + row.word);
  }

  Harness h;
  h.Start();
  h.app->ShowMulliganRecommendation(eval("keep"));
  h.app->ClearMulliganRecommendation();
  EXPECT_FALSE(h.Visible(kMulligan));
  // Counted after the clear, so that any title set by the click below would show up as a longer
  // history.
  const size_t titles = h.fake->TitleHistory(kMulligan).size();
  h.fake->Click(kMulligan);  // no evaluation: nothing changes
  // The click on the cleared row changes nothing that could be waited for, so this one, which
  // fills a queue, serves as the sign that the loop is running.
  h.Click(kCheckForUpdates, [&] { return h.app->CheckForUpdates()->Len() == 1; });
  EXPECT_EQ(h.fake->TitleHistory(kMulligan).size(), titles);
  EXPECT_FALSE(h.Visible(kMulligan));
}

TEST(TrayHeadless, ReadyAtOnceLogsItsLineAndQuitEndsRun) {
  base::LogCapture logs;
  auto app = NewWithLabel("https://app.test", "v1", "Quivermoss", nullptr, nullptr,
                          {.backend = NewHeadlessBackend()});
  std::atomic<bool> ready{false};
  std::jthread runner([&] { app->Run([&] { ready = true; }); });
  // The setters below are meant to run on a started App, so the test waits for the callback, which
  // arrives on the runner thread.
  ASSERT_TRUE(testutil::WaitFor([&] { return ready.load(); }));
  EXPECT_TRUE(logs.Contains("[tray] headless: the daemon runs without a tray icon"));
  app->SetStatus(StatusTracking);  // setters work without a window
  app->NotifyUpdateAvailable("1.0.0", "");
  app->Quit();
  runner.join();
}

TEST(TrayBackend, NoDisplayOrTheHeadlessSwitchGivesTheHeadlessBackend) {
  // The switch alone must decide, so this is checked before the display variables are removed and
  // holds on a machine with a desktop too.
  EXPECT_NE(dynamic_cast<HeadlessBackend*>(NewBackend(true).get()), nullptr);
  // Both variables have to go, since either an X11 or a Wayland display could count as a desktop.
  // With the switch off, their absence is what leads to the headless backend.
  testutil::ScopedEnv display("DISPLAY", std::nullopt);
  testutil::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_NE(dynamic_cast<HeadlessBackend*>(NewBackend(false).get()), nullptr);
}

}  // namespace
}  // namespace qm::tray
