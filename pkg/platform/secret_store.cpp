#include "pkg/platform/secret_store.h"

#include <dlfcn.h>
#include <libsecret/secret.h>

#include <memory>
#include <mutex>

namespace qm::platform {

const base::Error ErrSecretNotFound("secret store: not found");
const base::Error ErrNoSecretService("secret store: no secret service");

namespace detail {

// The few libsecret and GLib calls the store makes. The library is opened
// with dlopen on the store's first use, so a process that never reads or
// writes a credential maps none of libsecret, GLib and D-Bus.
struct SecretLibrary {
  SecretService* (*service_get_sync)(SecretServiceFlags, GCancellable*, GError**);
  void (*service_disconnect)();
  GList* (*service_search_sync)(SecretService*, const SecretSchema*, GHashTable*, SecretSearchFlags,
                                GCancellable*, GError**);
  gint (*service_unlock_sync)(SecretService*, GList*, GCancellable*, GList**, GError**);
  gboolean (*item_get_locked)(SecretItem*);
  void (*item_refresh)(SecretItem*);
  gboolean (*item_load_secret_sync)(SecretItem*, GCancellable*, GError**);
  SecretValue* (*item_get_secret)(SecretItem*);
  SecretValue* (*value_new)(const gchar*, gssize, const gchar*);
  const gchar* (*value_get)(SecretValue*, gsize*);
  void (*value_unref)(gpointer);
  gboolean (*password_storev_binary_sync)(const SecretSchema*, GHashTable*, const gchar*,
                                          const gchar*, SecretValue*, GCancellable*, GError**);
  GHashTable* (*hash_table_new)(GHashFunc, GEqualFunc);
  gboolean (*hash_table_insert)(GHashTable*, gpointer, gpointer);
  void (*hash_table_unref)(GHashTable*);
  guint (*str_hash)(gconstpointer);
  gboolean (*str_equal)(gconstpointer, gconstpointer);
  GList* (*list_append)(GList*, gpointer);
  void (*list_free)(GList*);
  void (*list_free_full)(GList*, GDestroyNotify);
  void (*object_unref)(gpointer);
  void (*error_free)(GError*);
  GQuark (*io_error_quark)();
  GCancellable* (*cancellable_new)();
  void (*cancellable_cancel)(GCancellable*);
  gboolean (*item_delete_sync)(SecretItem*, GCancellable*, GError**);
  GDBusConnection* (*bus_get_sync)(GBusType, GCancellable*, GError**);
  GVariant* (*connection_call_sync)(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar*, GVariant*, const GVariantType*, GDBusCallFlags,
                                    gint, GCancellable*, GError**);
  GVariant* (*variant_new_tuple)(GVariant* const*, gsize);
  GVariant* (*variant_new_string)(const gchar*);
  GVariant* (*variant_get_child_value)(GVariant*, gsize);
  gsize (*variant_n_children)(GVariant*);
  gboolean (*variant_get_boolean)(GVariant*);
  const gchar* (*variant_get_string)(GVariant*, gsize*);
  void (*variant_unref)(GVariant*);
};

base::Result<const SecretLibrary*> OpenSecretLibrary(const char* file_name) {
  const std::string failed = std::string("secret service: cannot load ") + file_name + ": ";
  // Never closed: GLib cannot be unloaded once its types are registered.
  void* handle = dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return base::Fail(base::Error(failed + dlerror()));
  auto lib = std::make_unique<SecretLibrary>();
  std::string missing;
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
    if (!fn && missing.empty()) missing = name;
  };
  bind(lib->service_get_sync, "secret_service_get_sync");
  bind(lib->service_disconnect, "secret_service_disconnect");
  bind(lib->service_search_sync, "secret_service_search_sync");
  bind(lib->service_unlock_sync, "secret_service_unlock_sync");
  bind(lib->item_get_locked, "secret_item_get_locked");
  bind(lib->item_refresh, "secret_item_refresh");
  bind(lib->item_load_secret_sync, "secret_item_load_secret_sync");
  bind(lib->item_get_secret, "secret_item_get_secret");
  bind(lib->value_new, "secret_value_new");
  bind(lib->value_get, "secret_value_get");
  bind(lib->value_unref, "secret_value_unref");
  bind(lib->password_storev_binary_sync, "secret_password_storev_binary_sync");
  bind(lib->hash_table_new, "g_hash_table_new");
  bind(lib->hash_table_insert, "g_hash_table_insert");
  bind(lib->hash_table_unref, "g_hash_table_unref");
  bind(lib->str_hash, "g_str_hash");
  bind(lib->str_equal, "g_str_equal");
  bind(lib->list_append, "g_list_append");
  bind(lib->list_free, "g_list_free");
  bind(lib->list_free_full, "g_list_free_full");
  bind(lib->object_unref, "g_object_unref");
  bind(lib->error_free, "g_error_free");
  bind(lib->io_error_quark, "g_io_error_quark");
  bind(lib->cancellable_new, "g_cancellable_new");
  bind(lib->cancellable_cancel, "g_cancellable_cancel");
  bind(lib->item_delete_sync, "secret_item_delete_sync");
  bind(lib->bus_get_sync, "g_bus_get_sync");
  bind(lib->connection_call_sync, "g_dbus_connection_call_sync");
  bind(lib->variant_new_tuple, "g_variant_new_tuple");
  bind(lib->variant_new_string, "g_variant_new_string");
  bind(lib->variant_get_child_value, "g_variant_get_child_value");
  bind(lib->variant_n_children, "g_variant_n_children");
  bind(lib->variant_get_boolean, "g_variant_get_boolean");
  bind(lib->variant_get_string, "g_variant_get_string");
  bind(lib->variant_unref, "g_variant_unref");
  if (!missing.empty()) {
    dlclose(handle);
    return base::Fail(base::Error(failed + "no " + missing));
  }
  return lib.release();
}

}  // namespace detail

namespace {

using detail::SecretLibrary;

constexpr const char* kSecretLibraryFile = "libsecret-1.so.0";

// The library, opened once on the first call; a failure is every call's.
// Without it this process can never have stored anything: no service.
base::Result<const SecretLibrary*> Library() {
  static const base::Result<const SecretLibrary*> lib = []() -> base::Result<const SecretLibrary*> {
    auto opened = detail::OpenSecretLibrary(kSecretLibraryFile);
    if (opened) return opened;
    return base::Fail(base::WrapMessage(opened.error().message(), ErrNoSecretService));
  }();
  return lib;
}

constexpr const char* kEntryLocked = "secret service: entry is locked";
constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
// How long each question to the bus itself may take.
constexpr gint kBusQuestionMs = 5000;

bool IsCancelled(const SecretLibrary& lib, const GError* error) {
  return error && error->domain == lib.io_error_quark() && error->code == G_IO_ERROR_CANCELLED;
}

// Whether a failed call met no Secret Service at all: no session bus to
// reach, or a bus on which no one owns org.freedesktop.secrets and nothing
// can be started for it. The bus's own answers decide, not the failure's
// wording; any question it does not answer counts as a service there, so a
// slow, locked or refusing store is never taken for none.
bool NoSecretService(const SecretLibrary& lib, GCancellable* cancel) {
  GError* error = nullptr;
  GDBusConnection* bus = lib.bus_get_sync(G_BUS_TYPE_SESSION, cancel, &error);
  if (!bus) {
    const bool cancelled = IsCancelled(lib, error);
    if (error) lib.error_free(error);
    return !cancelled;
  }
  const std::unique_ptr<GDBusConnection, void (*)(gpointer)> owned(bus, lib.object_unref);
  // The reply of the bus's method (args are taken over), or null.
  auto ask = [&](const char* method, GVariant* args) -> GVariant* {
    GError* failed = nullptr;
    GVariant* reply = lib.connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        nullptr, G_DBUS_CALL_FLAGS_NONE, kBusQuestionMs, cancel, &failed);
    if (failed) lib.error_free(failed);
    return reply;
  };
  GVariant* name = lib.variant_new_string(kSecretsBusName);
  GVariant* owner = ask("NameHasOwner", lib.variant_new_tuple(&name, 1));
  if (!owner) return false;
  GVariant* has = lib.variant_get_child_value(owner, 0);
  const bool owned_now = lib.variant_get_boolean(has);
  lib.variant_unref(has);
  lib.variant_unref(owner);
  if (owned_now) return false;
  GVariant* listed = ask("ListActivatableNames", nullptr);
  if (!listed) return false;
  GVariant* names = lib.variant_get_child_value(listed, 0);
  bool startable = false;
  for (gsize i = 0, n = lib.variant_n_children(names); i < n && !startable; ++i) {
    GVariant* one = lib.variant_get_child_value(names, i);
    startable = std::string_view(lib.variant_get_string(one, nullptr)) == kSecretsBusName;
    lib.variant_unref(one);
  }
  lib.variant_unref(names);
  lib.variant_unref(listed);
  return !startable;
}

// Items are found by their two attributes alone, whatever schema name they
// were written under.
const SecretSchema* Schema() {
  static const SecretSchema schema = {"com.quivermoss.daemon.Credential",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// The schema's two attributes; the table borrows both strings.
class Attributes {
 public:
  Attributes(const SecretLibrary& lib, const std::string& service, const std::string& account)
      : lib_(lib), table_(lib.hash_table_new(lib.str_hash, lib.str_equal)) {
    lib.hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    lib.hash_table_insert(table_, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { lib_.hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  const SecretLibrary& lib_;
  GHashTable* table_;
};

// A GCancellable cancelled when ctx ends, for the span of one call.
class CallCancel {
 public:
  // dropped is set when a failure drops the process's connection.
  CallCancel(const SecretLibrary& lib, const base::Context& ctx, bool& dropped)
      : lib_(lib), ctx_(ctx), dropped_(dropped), cancellable_(lib.cancellable_new()) {
    GCancellable* c = cancellable_;
    registration_ = ctx.AfterCancel([&lib, c] { lib.cancellable_cancel(c); });
  }
  ~CallCancel() {
    registration_ = {};
    lib_.object_unref(cancellable_);
  }
  CallCancel(const CallCancel&) = delete;
  CallCancel& operator=(const CallCancel&) = delete;
  GCancellable* get() const { return cancellable_; }

  // The error of a failed call: the context's when it ended the call;
  // ErrNoSecretService beneath it when there is no service to reach.
  base::Error Failure(GError* error) const {
    std::string reason = error ? error->message : "unknown failure";
    const bool cancelled = IsCancelled(lib_, error);
    if (error) lib_.error_free(error);
    if (cancelled) {
      if (auto err = ctx_.Err()) return *err;
    }
    // libsecret keeps one connection to the service for the process, bound
    // to the process that answered first: after the keyring restarts it
    // would fail for good. The next call connects afresh.
    lib_.service_disconnect();
    if (NoSecretService(lib_, cancellable_)) {
      return base::WrapMessage("secret service: " + reason, ErrNoSecretService);
    }
    dropped_ = true;
    return base::Error("secret service: " + reason);
  }

 private:
  const SecretLibrary& lib_;
  const base::Context& ctx_;
  bool& dropped_;
  GCancellable* cancellable_;
  base::Context::Registration registration_;
};

// Runs call(dropped) and, when its failure dropped a stale connection (the
// keyring restarted), once more on a fresh one, so that the caller's first
// try after a restart already reads the new keyring.
template <class Call>
auto OnLiveConnection(const base::Context& ctx, Call call) {
  bool dropped = false;
  auto result = call(dropped);
  if (result || !dropped || ctx.Done()) return result;
  bool again = false;
  return call(again);
}

// The items of service and account, locked ones too: one that stays locked
// after the unlock attempt is an unreadable entry, not a missing one.
GList* FindItems(const SecretLibrary& lib, SecretService* secrets, const std::string& service,
                 const std::string& account, GCancellable* cancel, GError** error) {
  const Attributes attributes(lib, service, account);
  return lib.service_search_sync(secrets, Schema(), attributes.get(), SECRET_SEARCH_ALL, cancel,
                                 error);
}

// Whether item is unlocked, after asking the service to unlock it.
bool Unlock(const SecretLibrary& lib, SecretService* secrets, SecretItem* item,
            GCancellable* cancel) {
  if (!lib.item_get_locked(item)) return true;
  GList* one = lib.list_append(nullptr, item);
  GError* unlock_error = nullptr;
  (void)lib.service_unlock_sync(secrets, one, cancel, nullptr, &unlock_error);
  lib.list_free(one);
  if (unlock_error) lib.error_free(unlock_error);
  lib.item_refresh(item);
  return !lib.item_get_locked(item);
}

// What a visit of one item asks of the walk.
enum class Step { kNext, kLocked, kDone, kFailed };

// Visits each item of the entry, unlocked first, until one is done; a failed
// visit leaves its error in *error. The answer is whether an item stayed
// locked.
template <class Visit>
base::Result<bool> VisitItems(const base::Context& ctx, const std::string& service,
                              const std::string& account, bool& dropped, Visit visit) {
  auto loaded = Library();
  if (!loaded) return base::Fail(loaded.error());
  const SecretLibrary& lib = **loaded;
  CallCancel cancel(lib, ctx, dropped);
  GError* error = nullptr;
  SecretService* secrets = lib.service_get_sync(SECRET_SERVICE_NONE, cancel.get(), &error);
  if (!secrets) return base::Fail(cancel.Failure(error));
  const std::unique_ptr<SecretService, void (*)(gpointer)> owned(secrets, lib.object_unref);

  GList* items = FindItems(lib, secrets, service, account, cancel.get(), &error);
  const auto free_items = [&lib](GList* list) { lib.list_free_full(list, lib.object_unref); };
  const std::unique_ptr<GList, decltype(free_items)> owned_items(items, free_items);
  if (error) return base::Fail(cancel.Failure(error));
  bool locked = false;
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    const Step step = Unlock(lib, secrets, item, cancel.get())
                          ? visit(lib, item, cancel.get(), &error)
                          : Step::kLocked;
    if (step == Step::kFailed) return base::Fail(cancel.Failure(error));
    if (step == Step::kLocked) locked = true;
    if (step == Step::kDone) break;
  }
  return locked;
}

base::Result<std::string> GetOnce(const base::Context& ctx, const std::string& service,
                                  const std::string& account, bool& dropped) {
  std::optional<std::string> found;
  auto locked = VisitItems(
      ctx, service, account, dropped,
      [&](const SecretLibrary& lib, SecretItem* item, GCancellable* cancel, GError** error) {
        if (!lib.item_load_secret_sync(item, cancel, error)) return Step::kFailed;
        SecretValue* value = lib.item_get_secret(item);
        if (!value) return Step::kLocked;
        gsize length = 0;
        const gchar* bytes = lib.value_get(value, &length);
        found = std::string(bytes, length);
        lib.value_unref(value);
        return Step::kDone;
      });
  if (!locked) return base::Fail(locked.error());
  if (found) return *found;
  if (*locked) return base::Fail(base::Error(kEntryLocked));
  return base::Fail(ErrSecretNotFound);
}

base::Result<void> SetOnce(const base::Context& ctx, const std::string& service,
                           const std::string& account, const std::string& secret, bool& dropped) {
  auto loaded = Library();
  if (!loaded) return base::Fail(loaded.error());
  const SecretLibrary& lib = **loaded;
  CallCancel cancel(lib, ctx, dropped);
  GError* error = nullptr;
  SecretValue* value =
      lib.value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  const std::string label = service + " (" + account + ")";
  const Attributes attributes(lib, service, account);
  const gboolean stored =
      lib.password_storev_binary_sync(Schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                      label.c_str(), value, cancel.get(), &error);
  lib.value_unref(value);
  if (!stored) return base::Fail(cancel.Failure(error));
  return {};
}

// Every item of the entry is deleted, a locked one after it is unlocked: a
// store that only hides a locked item (as a plain clear does) still holds
// the key, so that is a failure, never "not found".
base::Result<void> DeleteOnce(const base::Context& ctx, const std::string& service,
                              const std::string& account, bool& dropped) {
  size_t removed = 0;
  auto locked = VisitItems(
      ctx, service, account, dropped,
      [&](const SecretLibrary& lib, SecretItem* item, GCancellable* cancel, GError** error) {
        if (!lib.item_delete_sync(item, cancel, error)) return Step::kFailed;
        ++removed;
        return Step::kNext;
      });
  if (!locked) return base::Fail(locked.error());
  if (*locked) return base::Fail(base::Error(kEntryLocked));
  if (removed == 0) return base::Fail(ErrSecretNotFound);
  return {};
}

}  // namespace

base::Result<std::string> SecretGet(const base::Context& ctx, const std::string& service,
                                    const std::string& account) {
  return OnLiveConnection(ctx,
                          [&](bool& dropped) { return GetOnce(ctx, service, account, dropped); });
}

base::Result<void> SecretSet(const base::Context& ctx, const std::string& service,
                             const std::string& account, const std::string& secret) {
  if (secret.size() > kMaxSecretBytes) {
    return base::Fail(base::Errorf("secret store: secret of {} bytes exceeds {} bytes",
                                   secret.size(), kMaxSecretBytes));
  }
  if (service.size() > kMaxServiceNameBytes) {
    return base::Fail(base::Errorf("secret store: service name of {} bytes exceeds {} bytes",
                                   service.size(), kMaxServiceNameBytes));
  }
  return OnLiveConnection(
      ctx, [&](bool& dropped) { return SetOnce(ctx, service, account, secret, dropped); });
}

base::Result<void> SecretDelete(const base::Context& ctx, const std::string& service,
                                const std::string& account) {
  return OnLiveConnection(
      ctx, [&](bool& dropped) { return DeleteOnce(ctx, service, account, dropped); });
}

}  // namespace qm::platform
