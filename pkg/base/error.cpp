/*
 * Builds errors and searches them. Each builder fills a freshly made node before the error is
 * returned, so no other Error shares the node while it changes; afterwards copies share it. Is and
 * FindDetail walk the resulting tree depth first: the error itself, then its cause, then the
 * joined errors in order.
 */
#include "pkg/base/error.h"

namespace qm::base {

// make_shared<Node> creates a non-const object, which is what makes the const_cast in
// mutable_node() well defined.
Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  mutable_node().message = std::move(message);
}

Error Wrap(const Error& cause, std::string prefix) {
  Error e(prefix + ": " + cause.message());
  // Copying cause copies only its node pointer, so SameAs still matches through the wrap.
  e.mutable_node().cause = std::make_shared<const Error>(cause);
  return e;
}

Error WrapMessage(std::string message, const Error& cause, std::any detail) {
  Error e(std::move(message));
  e.mutable_node().cause = std::make_shared<const Error>(cause);
  e.mutable_node().detail = std::move(detail);
  return e;
}

Error WrapWithDetail(const Error& cause, std::string prefix, std::any detail) {
  Error e = Wrap(cause, std::move(prefix));
  e.mutable_node().detail = std::move(detail);
  return e;
}

Error Join(std::vector<Error> errors) {
  std::string message;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) message += '\n';
    message += errors[i].message();
  }
  Error e(std::move(message));
  e.mutable_node().joined = std::move(errors);
  return e;
}

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  if (const Error* c = err.cause(); c && Is(*c, target)) return true;
  for (const Error& j : err.joined()) {
    if (Is(j, target)) return true;
  }
  return false;
}

const std::any* Error::FindDetail(const std::type_info& type) const {
  if (node_->detail.has_value() && node_->detail.type() == type) return &node_->detail;
  if (const Error* c = cause()) {
    if (const std::any* d = c->FindDetail(type)) return d;
  }
  for (const Error& j : joined()) {
    if (const std::any* d = j.FindDetail(type)) return d;
  }
  return nullptr;
}

}  // namespace qm::base
