#include "tool/builtin/bash/sandboxexec/sandbox_paths.h"

#include <algorithm>
#include <set>

#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::sandboxexec {

namespace {

bool strictlyBelow(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

std::string privateForm(const std::string& p) {
  if (p.starts_with("/tmp/") || p.starts_with("/var/")) return "/private" + p;
  return {};
}

size_t componentCount(std::string_view path) {
  size_t n = 0;
  for (size_t i = 0; i < path.size();) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i < path.size()) ++n;
    while (i < path.size() && path[i] != '/') ++i;
  }
  return n;
}

std::string absoluteOrSelf(std::string_view path) {
  auto abs = platform::Abs(path);
  return abs ? std::move(*abs) : std::string(path);
}

}  // namespace

std::string cleanSandboxPath(std::string_view path) { return platform::Clean(platform::TrimSpace(path)); }

bool sandboxPathHasGlob(std::string_view path) {
  return path.find_first_of("*?[]") != std::string_view::npos;
}

bool sandboxPathWithin(std::string_view path, std::string_view base) {
  std::string p = cleanSandboxPath(path), b = cleanSandboxPath(base);
  if (b == "/") return p == "/";
  return p == b || strictlyBelow(p, b);
}

bool sandboxWritePathEscapesBoundary(std::string_view path) {
  auto abs = platform::Abs(platform::TrimSpace(path));
  if (!abs) return false;
  std::string p = platform::Clean(*abs);
  auto canonical = shellenv::CanonicalPathWithExistingParent(p);
  if (!canonical || canonical->empty()) return false;
  std::string c = platform::Clean(*canonical);
  if (c == p) return false;
  std::string q = privateForm(p);
  if (!q.empty() && c == q) return false;
  if (c == "/" || componentCount(c) < 2) return true;
  if (strictlyBelow(p, c)) return true;
  if (!q.empty() && strictlyBelow(q, c)) return true;
  if (strictlyBelow(c, p) || (!q.empty() && strictlyBelow(c, q))) return false;
  return true;
}

std::string normalizeSandboxPathPattern(std::string_view raw) {
  std::string path = cleanSandboxPath(raw);
  if (path.empty() || !sandboxPathHasGlob(path)) return path;
  size_t i = path.find_first_of("*?[]");
  if (i == 0) return path;
  std::string fixed = path[i - 1] == '/' ? path.substr(0, i - 1) : platform::Dir(path.substr(0, i));
  if (fixed.empty() || fixed == "/") return path;
  if (sandboxWritePathEscapesBoundary(fixed)) return path;
  auto resolved = platform::EvalSymlinks(fixed);
  if (!resolved || platform::IsBlank(*resolved)) return path;
  return platform::Clean(*resolved + path.substr(fixed.size()));
}

std::vector<std::string> dedupePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : paths) {
    std::string trimmed = platform::TrimSpace(entry);
    if (trimmed.empty()) continue;
    std::string p = normalizeSandboxPathPattern(absoluteOrSelf(trimmed));
    p = sandboxWritePathEscapesBoundary(p) ? platform::Clean(p) : shellenv::RealPathOrClean(p);
    if (seen.insert(p).second) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace quarn::sandboxexec
