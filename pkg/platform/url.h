// Building request URLs from outside values (set codes, formats, card ids).
//
// A value put into a URL path must stay one segment: EscapePathSegment makes
// it so, and IsUnsafePathSegment names the values that stay unsafe even
// escaped, because the URL parser resolves them against the path around them
// ("/draft-ratings/../x" is "/x"). Callers refuse those without a request.
#pragma once

#include <string>
#include <string_view>

namespace qm::platform {

// s as one path segment: ASCII letters, digits and - _ . ~ $ & + : = @ stay as
// they are; every other byte (/ ; , ? # % space, control and non-ASCII bytes
// included) becomes "%" and two upper-case hexadecimal digits.
std::string EscapePathSegment(std::string_view s);

// True for "", "." and "..": as a segment each names another path than the
// one meant (an empty segment joins its neighbours, the dots climb).
bool IsUnsafePathSegment(std::string_view s);

}  // namespace qm::platform
