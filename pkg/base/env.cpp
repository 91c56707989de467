/*
 * Reads environment variables through getenv and copies each value into a string, so results
 * outlive later changes to the environment.
 */
#include "pkg/base/env.h"

#include <cstdlib>

namespace qm::base {

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace qm::base
