#include "pkg/platform/secret_store.h"

#include <libsecret/secret.h>

#include <memory>

namespace qm::platform {

const base::Error ErrSecretNotFound("secret store: not found");

namespace {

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

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// A GCancellable cancelled when ctx ends, for the span of one call.
class CallCancel {
 public:
  explicit CallCancel(const base::Context& ctx) : ctx_(ctx), cancellable_(g_cancellable_new()) {
    GCancellable* c = cancellable_.get();
    registration_ = ctx.AfterCancel([c] { g_cancellable_cancel(c); });
  }
  GCancellable* get() const { return cancellable_.get(); }

  // The error of a failed call: the context's when it ended the call.
  base::Error Failure(GError* error) const {
    std::string reason = error ? error->message : "unknown failure";
    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    if (cancelled) {
      if (auto err = ctx_.Err()) return *err;
    }
    // libsecret keeps one connection to the service for the process, bound
    // to the process that answered first: after the keyring restarts it
    // would fail for good. The next call (the caller's next try) connects
    // afresh.
    secret_service_disconnect();
    return base::Error("secret service: " + reason);
  }

 private:
  const base::Context& ctx_;
  GPtr<GCancellable> cancellable_;
  base::Context::Registration registration_;
};

}  // namespace

base::Result<std::string> SecretGet(const base::Context& ctx, const std::string& service,
                                    const std::string& account) {
  CallCancel cancel(ctx);
  GError* error = nullptr;
  GPtr<SecretService> secrets(secret_service_get_sync(SECRET_SERVICE_NONE, cancel.get(), &error));
  if (!secrets) return base::Fail(cancel.Failure(error));

  GHashTable* attributes = secret_attributes_build(Schema(), "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
  // Locked items are searched for too: one that stays locked after the unlock
  // attempt is an unreadable entry, not a missing one.
  GList* items = secret_service_search_sync(secrets.get(), Schema(), attributes, SECRET_SEARCH_ALL,
                                            cancel.get(), &error);
  g_hash_table_unref(attributes);
  if (error) {
    g_list_free_full(items, g_object_unref);
    return base::Fail(cancel.Failure(error));
  }
  std::optional<std::string> found;
  bool locked = false;
  for (GList* l = items; l && !found; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      GList* one = g_list_append(nullptr, item);
      GError* unlock_error = nullptr;
      (void)secret_service_unlock_sync(secrets.get(), one, cancel.get(), nullptr, &unlock_error);
      g_list_free(one);
      if (unlock_error) g_error_free(unlock_error);
      secret_item_refresh(item);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
    }
    if (!secret_item_load_secret_sync(item, cancel.get(), &error)) {
      g_list_free_full(items, g_object_unref);
      return base::Fail(cancel.Failure(error));
    }
    SecretValue* value = secret_item_get_secret(item);
    if (!value) {
      locked = true;
      continue;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    found = std::string(bytes, length);
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  if (found) return *found;
  if (locked) return base::Fail(base::Error("secret service: entry is locked"));
  return base::Fail(ErrSecretNotFound);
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
  CallCancel cancel(ctx);
  GError* error = nullptr;
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  const std::string label = service + " (" + account + ")";
  const gboolean stored = secret_password_store_binary_sync(
      Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, cancel.get(), &error, "service",
      service.c_str(), "account", account.c_str(), nullptr);
  secret_value_unref(value);
  if (!stored) return base::Fail(cancel.Failure(error));
  return {};
}

base::Result<void> SecretDelete(const base::Context& ctx, const std::string& service,
                                const std::string& account) {
  CallCancel cancel(ctx);
  GError* error = nullptr;
  const gboolean removed =
      secret_password_clear_sync(Schema(), cancel.get(), &error, "service", service.c_str(),
                                 "account", account.c_str(), nullptr);
  if (error) return base::Fail(cancel.Failure(error));
  if (!removed) return base::Fail(ErrSecretNotFound);
  return {};
}

}  // namespace qm::platform
