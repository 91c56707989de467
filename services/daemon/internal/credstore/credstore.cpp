/*
 * Adapts the keychain functions to the Store interface for one service name. Reads narrow the
 * error and writes pass it through unchanged.
 */
#include "services/daemon/internal/credstore/credstore.h"

#include "services/daemon/internal/keychain/keychain.h"

namespace qm::credstore {

const base::Error ErrCredentialNotFound("credstore: credential not found");
const base::Error ErrCredentialAccessDenied("credstore: credential access denied");

namespace {

class KeychainStore final : public Store {
 public:
  explicit KeychainStore(std::string service) : service_(std::move(service)) {}

  base::Result<void> Delete(const base::Context& ctx) override {
    auto r = keychain::DeleteForService(ctx, service_);
    // Makes Delete repeatable: a second call finds no entry and still succeeds, while a locked
    // entry keeps its error.
    if (!r && base::Is(r.error(), keychain::ErrAPIKeyNotFound)) return {};
    return r;
  }

  base::Result<std::string> Get(const base::Context& ctx) override {
    auto key = keychain::GetForService(ctx, service_);
    if (!key) {
      // Everything but a missing entry lands in access denied, a canceled context included.
      return base::Fail(base::Is(key.error(), keychain::ErrAPIKeyNotFound)
                            ? ErrCredentialNotFound
                            : ErrCredentialAccessDenied);
    }
    // The keychain reads an entry holding "" successfully, so the empty case is caught here.
    if (key->empty()) return base::Fail(ErrCredentialNotFound);
    return key;
  }

  base::Result<void> Set(const base::Context& ctx, const std::string& key) override {
    return keychain::SetForService(ctx, service_, key);
  }

 private:
  const std::string service_;
};

}  // namespace

std::unique_ptr<Store> New(std::string service) {
  return std::make_unique<KeychainStore>(std::move(service));
}

}  // namespace qm::credstore
