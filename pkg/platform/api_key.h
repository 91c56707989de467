// ApiKey: the one holder of the cloud API key that every client sending it
// shares (the dispatcher, the card data clients, the handshake). A key change
// is one Set, seen by the next request of every user at once.
//
//   auto key = std::make_shared<platform::ApiKey>(stored_key);
//   auto dispatcher = dispatch::New(url, ingest_path, key);
//   ratingsclient::Client ratings(url, key);
//   key->Set(new_key);  // after a sign-in or a refresh
//
// Safe from any task: Get reads an immutable snapshot, Set publishes a new one.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/shared_box.h"

namespace qm::platform {

class ApiKey {
 public:
  explicit ApiKey(std::string key = "")
      : key_(std::make_shared<const std::string>(std::move(key))) {}
  ApiKey(const ApiKey&) = delete;
  ApiKey& operator=(const ApiKey&) = delete;

  // Replaces the key for every user; "" means none (no Authorization header).
  void Set(std::string key) { key_.store(std::make_shared<const std::string>(std::move(key))); }
  // The key as it is now.
  std::string Get() const { return *key_.load(); }

 private:
  base::SharedBox<const std::string> key_;
};

}  // namespace qm::platform
