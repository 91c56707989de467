// Slash-separated path helpers: lexical cleaning, joining and splitting of
// Unix paths (PathBase also accepts Windows separators, for paths that
// come from the game's own log).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qm::base {

// The shortest path naming the same file by lexical processing alone:
// repeated slashes become one, "." elements go, "x/.." pairs go, ".." at the
// start of a rooted path goes, no trailing slash except for "/". An empty
// path gives ".".
std::string PathClean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when every
// element is empty.
std::string PathJoin(std::initializer_list<std::string_view> elems);
template <class... Parts>
std::string PathJoin(const Parts&... parts) {
  return PathJoin({std::string_view(parts)...});
}

// The last element after trailing separators are removed, splitting on both
// '/' and '\\': "a/b.log" and "C:\\x\\b.log" give "b.log". "" gives ".",
// a path of separators only gives "/".
std::string PathBase(std::string_view path);

// All but the last '/'-separated element, cleaned: "a/b/c" -> "a/b",
// "/a" -> "/", "a" -> ".", "" -> ".".
std::string PathDir(std::string_view path);

// The suffix from the final '.' of the last '/'-separated element
// ("x/Player.log" -> ".log"), or "" when that element has no dot.
std::string PathExt(std::string_view path);

}  // namespace qm::base
