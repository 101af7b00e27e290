/*
 * Walks a path from "/" one element at a time and starts over with the rewritten path whenever an
 * element is a link. The prefix already checked is kept in |resolved|, and joinFrom adds the
 * elements not yet reached.
 */
#include "tool/executor/link_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/path/path.h"

namespace quarn::executor {

namespace {

constexpr int kMaxLinks = 40;

std::vector<std::string> elements(std::string_view cleaned) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < cleaned.size()) {
    size_t end = cleaned.find('/', start);
    if (end == std::string_view::npos) end = cleaned.size();
    if (end > start) out.emplace_back(cleaned.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string joinFrom(std::string base, const std::vector<std::string>& elems, size_t from) {
  for (size_t i = from; i < elems.size(); ++i) base = platform::Join(base, elems[i]);
  return platform::Clean(base);
}

}  // namespace

std::string resolveThroughLinks(std::string_view path) {
  std::string current = platform::Clean(path);
  // The bound ends link cycles.
  for (int links = 0; links <= kMaxLinks; ++links) {
    std::vector<std::string> elems = elements(current);
    std::string resolved = "/";
    bool followed = false;
    for (size_t i = 0; i < elems.size(); ++i) {
      std::string next = platform::Join(resolved, elems[i]);
      struct stat st {};
      // A missing element ends the walk: with /a/link leading to /b, /a/link/new gives /b/new.
      if (::lstat(next.c_str(), &st) != 0) return joinFrom(resolved, elems, i);
      if (!S_ISLNK(st.st_mode)) {
        resolved = std::move(next);
        continue;
      }
      // Some links, as in /proc, report size 0, hence the spare bytes.
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
      ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return joinFrom(resolved, elems, i);
      target.resize(static_cast<size_t>(n));
      // A relative target counts from the link's own directory, which is |resolved|.
      std::string base = platform::IsAbs(target) ? target : platform::Join(resolved, target);
      current = joinFrom(base, elems, i + 1);
      followed = true;
      break;
    }
    if (!followed) return resolved;
  }
  return current;
}

}  // namespace quarn::executor
