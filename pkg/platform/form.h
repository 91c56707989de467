// Web-form encoding: the query of a URL and an
// "application/x-www-form-urlencoded" body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::platform {

// One key and one value; a form may repeat a key.
using FormField = std::pair<std::string, std::string>;

// s escaped for a form: ASCII letters, digits and "-_.~" stay, a space
// becomes "+", every other byte "%XX" (upper-case hex).
std::string FormEscape(std::string_view s);

// "k1=v1&k2=v2" with keys and values escaped, in ascending byte order of the
// keys (fields with one key keep their given order).
std::string EncodeForm(std::vector<FormField> fields);

// The fields of a query or form body, in order: split on "&", each part at
// its first "=" (none: an empty value), "+" read as a space and "%XX"
// decoded. A part with a malformed escape is skipped; empty parts are
// skipped.
std::vector<FormField> ParseForm(std::string_view text);

// The first value of key, or nullopt.
std::optional<std::string> FirstFormValue(const std::vector<FormField>& fields,
                                          std::string_view key);

}  // namespace qm::platform
