// Runs against a real gnome-keyring-daemon in a private D-Bus session that
// the binary starts for itself (testutil/keyring.h).
#include "services/daemon/internal/credstore/credstore.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "pkg/base/log.h"
#include "pkg/platform/secret_store.h"
#include "pkg/testutil/keyring.h"
#include "pkg/testutil/result.h"
#include "services/daemon/internal/keychain/keychain.h"

namespace qm::keychain {
namespace {

// Evaluates expr once and keeps the result, so a failure can print its message. ASSERT_TRUE
// returns from the enclosing function, so this works only where that function returns void.
#define ASSERT_OK(expr)                                                \
  do {                                                                 \
    auto ok_result = (expr);                                           \
    ASSERT_TRUE(ok_result.has_value()) << ok_result.error().message(); \
  } while (0)

using testutil::FailsWith;

const base::Context kCtx = base::Context::Background();
const std::string kStable(kStableService);
const std::string kLegacy(kLegacyService);
const std::string kStaging = "com.quivermoss.daemon.staging";

// Tests here share one keyring within the process, so each starts by clearing the four service
// names used most. A test that stores under another name has to remove it itself.
class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the deletes: a failed assertion leaves SetUp at once, so outside the
    // private keyring the real entries under these names stay untouched.
    ASSERT_TRUE(testutil::InPrivateKeyring());
    for (const std::string& s : {kStable, kLegacy, kStaging, std::string("svc")}) {
      (void)DeleteForService(kCtx, s);
    }
  }
  // Folds key and error into one string, so a single EXPECT_EQ covers both: a missing entry gives
  // "<keychain: api key not found>".
  static std::string Stored(const std::string& service) {
    auto key = GetForService(kCtx, service);
    return key ? *key : "<" + key.error().message() + ">";
  }
  // Every key a test stores must stay out of the log.
  void ExpectNotLogged(const base::LogCapture& log, const std::vector<std::string>& keys) {
    // This is a plain substring search, so the keys passed in must not occur in ordinary messages.
    // "legacy-key-1" works, while "legacy" would match the migration notice itself.
    for (const std::string& line : log.Lines()) {
      for (const std::string& k : keys) EXPECT_EQ(line.find(k), std::string::npos) << line;
    }
  }
};

// The three keys go to the same service with no delete between them, so the second and third
// rounds exercise replacement. Ending on "short" would show leftovers of the longer key before it.
TEST_F(KeychainTest, SetGetReplaceDeleteKeepExactBytes) {
  EXPECT_THAT(GetForService(kCtx, "svc"), FailsWith("keychain: api key not found"));
  const std::string keys[] = {"qm_live_abc123", "with space\nand line feed é ✓", "short"};
  for (const std::string& key : keys) {
    ASSERT_OK(SetForService(kCtx, "svc", key));
    EXPECT_EQ(Stored("svc"), key);
  }
  ASSERT_TRUE(DeleteForService(kCtx, "svc").has_value());
  // DeleteForService reports a missing entry as an error; it is Store::Delete that turns this into
  // success.
  auto again = DeleteForService(kCtx, "svc");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrAPIKeyNotFound));
  auto gone = GetForService(kCtx, "svc");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), ErrAPIKeyNotFound));
}

// Checks both sides of each limit: a key of 2560 bytes is stored and 2561 refused, a service name
// of 511 bytes is accepted and 512 refused.
TEST_F(KeychainTest, SizeLimits) {
  auto big = SetForService(kCtx, "svc", std::string(2560, 'k'));
  EXPECT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(Stored("svc"), std::string(2560, 'k'));
  EXPECT_THAT(SetForService(kCtx, "svc", std::string(2561, 'k')),
              FailsWith(R"(keychain: set "svc": secret store: secret of 2561 bytes exceeds 2560 )"
                        "bytes"));
  EXPECT_EQ(Stored("svc"), std::string(2560, 'k'));  // the old key stays
  const std::string long_service(512, 's');
  EXPECT_THAT(SetForService(kCtx, long_service, "k"),
              FailsWith("keychain: set \"" + long_service +
                        "\": secret store: service name of 512 bytes exceeds 511 bytes"));
  // SetUp does not clear this name, so the entry is deleted right after the check.
  EXPECT_TRUE(SetForService(kCtx, std::string(511, 's'), "k").has_value());
  (void)DeleteForService(kCtx, std::string(511, 's'));
}

// The first Get finds no stable entry, reads the legacy one and writes it under the stable name.
// The second is answered by that copy, so it returns the same key with migrated false.
TEST_F(KeychainTest, GetCopiesTheLegacyEntryForwardOnce) {
  base::LogCapture log;
  ASSERT_OK(SetForService(kCtx, kLegacy, "legacy-key-1"));
  auto first = Get(kCtx);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->key, "legacy-key-1");
  EXPECT_TRUE(first->migrated);
  EXPECT_EQ(Stored(kStable), "legacy-key-1");
  EXPECT_EQ(Stored(kLegacy), "legacy-key-1");  // retained for downgrades
  // Comparing the whole list also proves that nothing else was logged.
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{
                R"([keychain] INFO: migrated keychain entry from "com.brackfen.daemon" to )"
                R"("com.quivermoss.daemon" (legacy entry retained for downgrade safety))"});

  auto second = Get(kCtx);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->key, "legacy-key-1");
  EXPECT_FALSE(second->migrated);
  ExpectNotLogged(log, {"legacy-key-1"});
}

TEST_F(KeychainTest, GetWithoutEntriesOrWithAnEmptyStableOne) {
  base::LogCapture log;
  auto none = Get(kCtx);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrAPIKeyNotFound));
  // Two missing entries are an ordinary state before sign-in, so no warning is expected.
  EXPECT_TRUE(log.Messages().empty());

  // An empty stable entry is an answer: the legacy one is not looked at.
  ASSERT_OK(SetForService(kCtx, kStable, ""));
  // Stored so that a wrong fall-through would show: Get would then return "legacy" instead of "".
  ASSERT_OK(SetForService(kCtx, kLegacy, "legacy"));
  auto empty = Get(kCtx);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->key, "");
  EXPECT_FALSE(empty->migrated);
  // The same entry gets two answers: keychain's Get succeeds with an empty key, while the Store
  // reports not found.
  auto store = credstore::New(kStable);
  auto got = store->Get(kCtx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), credstore::ErrCredentialNotFound));
}

TEST_F(KeychainTest, LegacyReadOrCopyFailing) {
  const base::Error store_down("secret service: The name is not activatable");
  base::LogCapture log;
  // Fails only reads of the legacy name. The stable read still reaches the real keyring and finds
  // nothing, which is what sends Get on to the legacy entry.
  const SecretStore legacy_unreadable{
      .get = [&](const base::Context& ctx, const std::string& service,
                 const std::string& account) -> base::Result<std::string> {
        if (service == kLegacy) return base::Fail(store_down);
        return platform::SecretGet(ctx, service, account);
      }};
  auto unreadable = Get(kCtx, legacy_unreadable);
  ASSERT_FALSE(unreadable.has_value());
  // An unreadable legacy entry ends as not found, not as the store's error, so the caller goes on
  // to sign-in; the cause appears only in the log.
  EXPECT_TRUE(base::Is(unreadable.error(), ErrAPIKeyNotFound));
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{
                R"([keychain] warn: could not read legacy entry "com.brackfen.daemon": secret )"
                "service: The name is not activatable — falling through to re-auth"});

  ASSERT_OK(SetForService(kCtx, kLegacy, "legacy-key-2"));
  // Replaces only the write, so the legacy key is read from the real keyring and the copy is the
  // one step that fails.
  const SecretStore unwritable{
      .set = [&](const base::Context&, const std::string&, const std::string&,
                 const std::string&) -> base::Result<void> { return base::Fail(store_down); }};
  auto copied = Get(kCtx, unwritable);
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->key, "legacy-key-2");
  // The key is usable although the copy failed; migrated is true only when the stable entry was
  // written.
  EXPECT_FALSE(copied->migrated);
  // Takes the last message because the warning from the first half of the test is still in the
  // same log.
  EXPECT_EQ(log.Messages().back(),
            R"([keychain] warn: could not copy legacy keychain entry to "com.quivermoss.daemon": )"
            R"(keychain: set "com.quivermoss.daemon": secret service: The name is not )"
            "activatable — proceeding with legacy key for this run");
  EXPECT_EQ(Stored(kStable), "<keychain: api key not found>");
  ExpectNotLogged(log, {"legacy-key-2"});
}

// Only a missing stable entry leads on to the legacy one. Any other failure ends Get at once, and
// the error names the stable service, not the legacy one.
TEST_F(KeychainTest, StableFailureOtherThanMissingIsWrapped) {
  const SecretStore locked{.get = [](const base::Context&, const std::string&,
                                     const std::string&) -> base::Result<std::string> {
    return base::Fail(base::Error("secret service: entry is locked"));
  }};
  EXPECT_THAT(
      Get(kCtx, locked),
      FailsWith(R"(keychain: get "com.quivermoss.daemon": secret service: entry is locked)"));
}

TEST_F(KeychainTest, StorePerChannelAndLegacyCopyOnStable) {
  ASSERT_OK(SetForService(kCtx, kLegacy, "legacy"));
  auto staging = credstore::New(kStaging);
  ASSERT_TRUE(staging->Set(kCtx, "staging-key").has_value());
  EXPECT_EQ(*staging->Get(kCtx), "staging-key");
  // Get takes no service name and looks only at the stable and legacy entries, so a key stored for
  // staging can't leak into it.
  auto got = Get(kCtx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->key, "legacy");  // not the staging key
  EXPECT_EQ(Stored(kStable), "legacy");
  EXPECT_EQ(Stored(kStaging), "staging-key");
  ASSERT_TRUE(staging->Delete(kCtx).has_value());
  EXPECT_TRUE(staging->Delete(kCtx).has_value());  // already gone counts as done
  EXPECT_TRUE(base::Is(staging->Get(kCtx).error(), credstore::ErrCredentialNotFound));
}

// The context is canceled before the first call. Set passes the reason on in its text, while the
// Store's Get folds it into access denied.
TEST_F(KeychainTest, EndedContextFailsTheCall) {
  auto [ctx, cancel] = base::WithCancel(kCtx);
  cancel();
  EXPECT_THAT(SetForService(ctx, "svc", "k"),
              FailsWith(R"(keychain: set "svc": context canceled)"));
  auto store = credstore::New("svc");
  auto got = store->Get(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), credstore::ErrCredentialAccessDenied));
}

// Locks the keyring through libsecret directly, behind the keychain code's back, with the entry
// already stored. Reporting not found here would send a user who still has a key to sign in again.
TEST_F(KeychainTest, LockedEntryIsAccessDeniedNotMissing) {
  ASSERT_OK(SetForService(kCtx, "svc", "locked-key"));
  GError* error = nullptr;
  // Collections must be loaded with the service, or secret_service_get_collections would have no
  // list to return. The reference obtained here is released at the end of the test.
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  GList* collections = secret_service_get_collections(service);
  GList* locked = nullptr;
  // Returns how many collections were locked, so at least one is required. That count can fall
  // short without an error being set, hence the null check in the message.
  ASSERT_GE(secret_service_lock_sync(service, collections, nullptr, &locked, &error), 1)
      << (error ? error->message : "");
  g_list_free_full(locked, g_object_unref);
  g_list_free_full(collections, g_object_unref);

  auto got = credstore::New("svc")->Get(kCtx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), credstore::ErrCredentialAccessDenied)) << got.error().message();
  // A locked store still holds the key: deleting fails, and is neither
  // "not found" nor "no store".
  auto deleted = DeleteForService(kCtx, "svc");
  EXPECT_THAT(deleted, FailsWith(R"(keychain: delete "svc": secret service: entry is locked)"));
  ASSERT_FALSE(deleted.has_value());
  EXPECT_FALSE(base::Is(deleted.error(), ErrAPIKeyNotFound));
  EXPECT_FALSE(base::Is(deleted.error(), ErrNoCredentialStore));

  collections = secret_service_get_collections(service);
  // Starts as null so that freeing the list is harmless if nothing was unlocked. The outcome is
  // dropped and the entry is expected to stay locked, so later tests in this process can't count
  // on an open keyring.
  GList* unlocked = nullptr;
  (void)secret_service_unlock_sync(service, collections, nullptr, &unlocked, &error);
  g_list_free_full(unlocked, g_object_unref);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
  // Still there, still locked: not deleted.
  EXPECT_THAT(GetForService(kCtx, "svc"),
              FailsWith(R"(keychain: get "svc": secret service: entry is locked)"));
}

// Without a Secret Service the store denies access and nothing is written
// anywhere else. Runs in a child without a session bus.
TEST(NoSecretServiceTest, AccessDenied) {
  // The parent finds itself in the private keyring without the variable and reruns this same test
  // in a child. The variable makes the child skip this branch, which would otherwise spawn without
  // end.
  if (testutil::InPrivateKeyring() && !::getenv("QM_NO_SECRET_SERVICE")) {
    // The three settings close the usual ways to find a session bus: its address, autolaunch
    // through the display, and the socket in the runtime directory.
    const int code = testutil::RunSelf({"--gtest_filter=NoSecretServiceTest.AccessDenied"},
                                       {"QM_NO_SECRET_SERVICE=1", "DBUS_SESSION_BUS_ADDRESS=",
                                        "DISPLAY=", "XDG_RUNTIME_DIR=/nonexistent-qm-runtime"});
    EXPECT_EQ(code, 0);
    return;
  }
  base::LogCapture log;
  auto store = credstore::New(kStable);
  auto got = store->Get(kCtx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), credstore::ErrCredentialAccessDenied));
  // Bypasses both layers to show that the denial comes from the secret service itself.
  auto raw = platform::SecretGet(kCtx, kStable, "api-key");
  ASSERT_FALSE(raw.has_value());
  EXPECT_TRUE(raw.error().message().starts_with("secret service: ")) << raw.error().message();
  auto set = store->Set(kCtx, "never-written-key");
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(set.error().message().starts_with(R"(keychain: set "com.quivermoss.daemon": )"));
  auto legacy = Get(kCtx);
  ASSERT_FALSE(legacy.has_value());
  // Not found would mean that no key exists, which can't be known when the store was never
  // reached.
  EXPECT_FALSE(base::Is(legacy.error(), ErrAPIKeyNotFound)) << legacy.error().message();
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("never-written-key"), std::string::npos) << line;
  }
}

// Where the machine has no credential store, a delete says so beneath its
// failure (no key can be there); the store's own failures never do. Each row
// runs in a child with that session.
TEST(NoSecretServiceTest, DeleteKnowsThereIsNoStore) {
  // The child's half: the variable both marks the process as a child and carries the row's name
  // for failure output.
  if (const char* row = ::getenv("QM_NO_STORE_ROW")) {
    auto deleted = DeleteForService(kCtx, kStable);
    ASSERT_FALSE(deleted.has_value()) << row;
    EXPECT_TRUE(deleted.error().message().starts_with(
        R"(keychain: delete "com.quivermoss.daemon": secret service: )"))
        << deleted.error().message();
    // The sentinel is matched through the wrapping, so callers can test for it although the
    // message starts with the keychain and secret service prefixes.
    EXPECT_TRUE(base::Is(deleted.error(), ErrNoCredentialStore)) << deleted.error().message();
    EXPECT_FALSE(base::Is(deleted.error(), ErrAPIKeyNotFound));
    // Reading is still a failure of the store, not a missing key.
    auto got = credstore::New(kStable)->Get(kCtx);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), credstore::ErrCredentialAccessDenied));
    return;
  }
  ASSERT_TRUE(testutil::InPrivateKeyring());
  // Has to outlive the loop below, because the child of the last row connects to its address.
  testutil::BusWithoutSecrets bus;
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
  struct Row {
    const char* name;
    std::vector<std::string> env;
  };
  // Three ways to have no store: no address to try, an address nothing listens on, and a live bus
  // on which nobody offers the secret service.
  const std::vector<Row> rows = {
      {"no session bus",
       {"DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=", "XDG_RUNTIME_DIR=/nonexistent-qm-runtime"}},
      {"a bus address whose bus is gone",
       {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent-qm-runtime/bus", "DISPLAY="}},
      {"a bus without the store", {"DBUS_SESSION_BUS_ADDRESS=" + bus.Address(), "DISPLAY="}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> env = row.env;
    // For the first row this adds "QM_NO_STORE_ROW=no session bus", which sends the child into the
    // branch at the top.
    env.push_back(std::string("QM_NO_STORE_ROW=") + row.name);
    EXPECT_EQ(
        testutil::RunSelf({"--gtest_filter=NoSecretServiceTest.DeleteKnowsThereIsNoStore"}, env),
        0);
  }
}

}  // namespace
}  // namespace qm::keychain

// The children started by RunSelf enter here as well, with their own filter and environment.
int main(int argc, char** argv) { return qm::testutil::KeyringTestMain(argc, argv); }
