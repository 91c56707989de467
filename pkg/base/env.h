// Environment variables.
#pragma once

#include <optional>
#include <string>

namespace qm::base {

// The variable's value, or "" when it is unset (an empty value also gives "").
std::string Getenv(const std::string& name);

// The variable's value, or nullopt when it is unset; an empty value is "".
std::optional<std::string> LookupEnv(const std::string& name);

}  // namespace qm::base
