/*
 * Works on the text of a path alone and never asks the file system, so links are not resolved.
 * PathJoin and PathDir put together a raw string and leave the tidying to PathClean, while
 * PathBase and PathExt only cut a piece out of their input.
 */
#include "pkg/base/path.h"

namespace qm::base {

std::string PathClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  if (rooted) out += '/';
  size_t r = rooted ? 1 : 0;
  // dotdot: where in out a ".." may still cancel a previous element.
  size_t dotdot = out.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous slash.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // For "abc/def/..", out is "abc/def" and w goes from 6 down to the slash at 3, leaving
        // "abc".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // A ".." that was kept must not be cancelled by the next one, so "../.." stays whole.
        dotdot = out.size();
      }
    } else {
      // A rooted out of size 1 is just "/", which already separates.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (r < n && path[r] != '/') out += path[r++];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string PathJoin(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return PathClean(joined);
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  while (!path.empty() && is_sep(path.back())) path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t i = path.size();
  while (i > 0 && !is_sep(path[i - 1])) --i;
  return std::string(path.substr(i));
}

std::string PathDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeps the slash, so "/a" is cleaned as "/" and not as an empty path, which would give ".".
  return PathClean(path.substr(0, slash + 1));
}

std::string PathExt(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

}  // namespace qm::base
