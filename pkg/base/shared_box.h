// SharedBox<T>: a shared_ptr that one task replaces while others read it,
// with the load/store/exchange of std::atomic<std::shared_ptr<T>>.
//
//   base::SharedBox<const State> state_{std::make_shared<const State>()};
//   state_.store(std::make_shared<const State>(next));  // writer
//   std::shared_ptr<const State> now = state_.load();   // any reader
//
// A lock rather than std::atomic<std::shared_ptr>: in g++ 12 that one's
// load gives its lock bit back with relaxed order, a race ThreadSanitizer
// reports. The value a store replaces is released after the lock.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace qm::base {

template <class T>
class SharedBox {
 public:
  SharedBox() = default;
  explicit SharedBox(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedBox(const SharedBox&) = delete;
  SharedBox& operator=(const SharedBox&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<T> next) { static_cast<void>(exchange(std::move(next))); }
  std::shared_ptr<T> exchange(std::shared_ptr<T> next) {
    std::lock_guard lock(mu_);
    value_.swap(next);
    return next;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace qm::base
