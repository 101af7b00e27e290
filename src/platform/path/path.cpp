/*
 * Implements path handling on plain text, plus the few operations that ask the system. Clean is
 * the base: Join, Rel, Abs, Dir, EvalSymlinks and HasPrefixDir run their input or result through
 * it and rely on its normal form. Match cuts a pattern at its stars with scanChunk and tests each
 * piece with matchChunk; both consume string views passed by reference. getwd serves Abs and
 * readLink serves EvalSymlinks. No mutable state is kept here, but a relative path given to Abs
 * depends on the current directory and on PWD.
 */
#include "platform/path/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/env/env.h"

namespace quarn::platform {
namespace {

// Puts the failure in the error twice: as text, and as a SymlinkWalkError from which a caller can
// read errno without parsing the message.
Error sysError(std::string_view op, const std::string& path, int errnum) {
  std::string message = std::string(op) + " " + path + ": " + ErrnoText(errnum);
  return Error::WithDetail(std::move(message), SymlinkWalkError{std::string(op), path, errnum});
}

// One rune at the front of s, as a UTF-8 decoder that yields U+FFFD with
// width 1 for an invalid byte does. Empty input gives width 0.
char32_t decodeRune(std::string_view s, size_t* width) {
  // Also the value of a correctly encoded U+FFFD, which has width 3; callers tell the two apart by
  // the width.
  constexpr char32_t kError = 0xFFFD;
  if (s.empty()) {
    *width = 0;
    return kError;
  }
  const auto b0 = static_cast<unsigned char>(s[0]);
  *width = 1;
  if (b0 < 0x80) return b0;
  size_t need = 0;
  char32_t r = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms, and bytes above 0xF4
  // because they would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return kError;
  }
  // A sequence cut short counts as one invalid byte, since the width is still 1.
  if (s.size() < need + 1) return kError;
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kError;
    // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 130, then 8364, which
    // is U+20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses values that fit a shorter form (E0 80 80 gives 0, below 0x800), values past the
  // Unicode range and surrogates (ED A0 80 gives 0xD800).
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kError;
  *width = need + 1;
  return r;
}

// ---- Match ----------------------------------------------------------------

// Splits off a leading run of '*' and the text up to the next '*' outside a
// class.
void scanChunk(std::string_view& pattern, bool* star, std::string_view* chunk) {
  *star = false;
  // A run of stars means the same as one. "**a*b" sets the star flag, yields the chunk "a" and
  // leaves "*b" in the pattern.
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    *star = true;
  }
  // Inside a class a star is an ordinary character and must not end the chunk.
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;  // a bare trailing '\\' is caught by matchChunk
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  *chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One class bound, unescaped.
bool getEsc(std::string_view& chunk, char32_t* r) {
  // An unescaped '-' or ']' cannot be a bound, so an empty class or an open range such as "[a-]"
  // is malformed.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  size_t n = 0;
  *r = decodeRune(chunk, &n);
  // Width 1 means an invalid byte in the pattern; a real U+FFFD is accepted.
  if (*r == 0xFFFD && n == 1) return false;
  chunk.remove_prefix(n);
  // At least the closing ']' must follow a bound. matchChunk relies on this when it reads chunk[0]
  // right after a successful call.
  return !chunk.empty();
}

enum class ChunkResult { kMatch, kNoMatch, kBadPattern };

// Matches |chunk| at the front of |s|, leaving the rest in |s|. After a
// mismatch the chunk is still walked so that a malformed one is reported.
ChunkResult matchChunk(std::string_view chunk, std::string_view& s) {
  // Once set it stays set, and from then on s is no longer read, only the chunk.
  bool failed = false;
  while (!chunk.empty()) {
    // Makes s[0] valid in every branch below that runs while nothing has failed.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          size_t n = 0;
          r = decodeRune(s, &n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // A ']' directly after the opening is not taken as the end; getEsc then rejects it, so
          // "[]a]" is a bad pattern.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0;
          if (!getEsc(chunk, &lo)) return ChunkResult::kBadPattern;
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!getEsc(chunk, &hi)) return ChunkResult::kBadPattern;
          }
          // After an earlier mismatch r is 0 and the outcome is irrelevant, because failed is not
          // reset.
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        // Fails when both are true or both are false: "[^a-c]" against 'b' has match and negated
        // set.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          size_t n = 0;
          // Takes a whole rune, so '?' covers a two-byte character; an invalid byte counts as one.
          decodeRune(s, &n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        // Drops the backslash and lets the next byte be compared literally, even if it is '*' or
        // '['.
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::kBadPattern;
        [[fallthrough]];
      default:
        if (!failed) {
          // Comparing bytes is enough here, since equal UTF-8 text has equal bytes.
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  return failed ? ChunkResult::kNoMatch : ChunkResult::kMatch;
}

// ---- current directory -----------------------------------------------------

bool sameFile(const struct stat& a, const struct stat& b) {
  // An inode number is unique only within its device, so both are compared.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Result<std::string> getwd() {
  struct stat dot {};
  if (stat(".", &dot) != 0) return Fail(sysError("stat", ".", errno));
  // PWD is merely inherited text and may be stale, so it is used only if absolute and naming the
  // same directory as ".".
  if (auto pwd = Getenv("PWD"); pwd && !pwd->empty() && (*pwd)[0] == '/') {
    struct stat st {};
    if (stat(pwd->c_str(), &st) == 0 && sameFile(dot, st)) return *pwd;
  }
  std::string buf(256, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    // Doubles the buffer while getcwd finds it too small; a failure with a buffer above 1 MiB is
    // final.
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      return Fail(Error("getwd: " + ErrnoText(errno)));
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(sysError("readlink", path, errno));
    // readlink cuts a long target without an error, so a full buffer may hold only part of it. A
    // 256-byte target fills the first buffer and is read again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// Reads path one element at a time and appends what remains to out, without a trailing slash
// except for the root. For "a/b/../c", out grows to "a/b", the ".." cuts it back to "a", and "c"
// makes it "a/c".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." may no longer remove an element
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Something removable lies past dotdot, so the last element goes together with its slash.
      // Otherwise a rooted path drops the "..", and a relative one keeps it.
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Protects the kept "..", so in "../../a" the second one does not cancel the first.
        dotdot = out.size();
      }
    } else {
      // A rooted out of size 1 already ends in its slash.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  // Everything cancelled out, as in "a/..".
  if (out.empty()) out = ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool started = false;
  for (std::string_view e : elems) {
    // Only leading empty elements are skipped, so that "" and "a" give "a" and not "/a". A later
    // one just doubles a slash, which Clean folds.
    if (!started && e.empty()) continue;
    if (started) joined.push_back('/');
    joined.append(e);
    started = true;
  }
  return started ? Clean(joined) : std::string();
}

// Follows the same steps as the overload above; a change to one belongs in both.
std::string Join(const std::vector<std::string>& elems) {
  std::string joined;
  bool started = false;
  for (const std::string& e : elems) {
    if (!started && e.empty()) continue;
    if (started) joined.push_back('/');
    joined.append(e);
    started = true;
  }
  return started ? Clean(joined) : std::string();
}

Result<std::string> Rel(std::string_view basePath, std::string_view targetPath) {
  auto cannot = [&] {
    return Fail("Rel: can't make " + std::string(targetPath) + " relative to " +
                std::string(basePath));
  };
  std::string base = Clean(basePath);
  const std::string targ = Clean(targetPath);
  if (targ == base) return std::string(".");
  // The current directory adds no elements, so the whole target becomes the answer.
  if (base == ".") base.clear();
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targSlashed = !targ.empty() && targ[0] == '/';
  if (baseSlashed != targSlashed) return cannot();

  // Move b0..bi and t0..ti to the first elements that differ.
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Compares element by element. It must end because the two cleaned paths are known to differ.
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A base that climbs further than the target cannot be undone.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // Elements of base are left: go up past each before going down.
    std::string out = "..";
    // The first ".." covers one element, and each slash adds another. From "a/b/c" to "a/d", "b/c"
    // is left of base, which gives "../..", and the rest of the target makes it "../../d".
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  // Base was used up entirely, so the target lies below it: "a" to "a/b/c" gives "b/c".
  return targ.substr(t0);
}

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  auto wd = getwd();
  if (!wd) return Fail(wd.error());
  return Join(*wd, path);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (const size_t i = path.rfind('/'); i != std::string_view::npos) path.remove_prefix(i + 1);
  // The empty input was handled above, so the path held nothing but slashes.
  if (path.empty()) return "/";
  return std::string(path);
}

std::string Dir(std::string_view path) {
  const size_t i = path.rfind('/');
  // The slash is kept in the cut so that "/a" yields the root and not an empty string. "a/b/"
  // gives "a/b", as the text after its last slash is empty.
  return Clean(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

std::string Ext(std::string_view path) {
  // Stops at the last slash, so a dot in a directory name does not count: "a.d/b" has no
  // extension.
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::pair<std::string, std::string> Split(std::string_view path) {
  const size_t i = path.rfind('/');
  const size_t cut = i == std::string_view::npos ? 0 : i + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  for (;;) {
    const size_t i = list.find(':');
    // Empty entries are kept: "a::b" gives three, and a trailing ':' adds an empty one. Without a
    // further colon, substr takes all that is left.
    out.emplace_back(list.substr(0, i));
    if (i == std::string_view::npos) break;
    list.remove_prefix(i + 1);
  }
  return out;
}

const Error& ErrBadPattern() {
  static const Error error("syntax error in pattern");
  return error;
}

// Each star takes as little as lets its chunk match, and earlier stars are not revisited, because
// a later star can absorb whatever remains. For "a*c" and "abbc", "a" leaves "bbc", the star takes
// "bb", and "c" uses up the name.
Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    scanChunk(pattern, &star, &chunk);
    if (star && chunk.empty()) {
      // A trailing '*' takes the rest of the name unless that holds a slash.
      return name.find('/') == std::string_view::npos;
    }
    std::string_view rest = name;
    const ChunkResult here = matchChunk(chunk, rest);
    // The last chunk must use up the name; others may leave some.
    if (here == ChunkResult::kMatch && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (here == ChunkResult::kBadPattern) return Fail(ErrBadPattern());
    bool advanced = false;
    if (star) {
      // Let the star take i+1 bytes, never a slash.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        std::string_view t = name.substr(i + 1);
        const ChunkResult r = matchChunk(chunk, t);
        if (r == ChunkResult::kMatch) {
          // The last chunk has to end the name, so the star keeps growing: "*.c" on "a.c.c" first
          // matches the inner ".c" with text left over, then the final one.
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
        if (r == ChunkResult::kBadPattern) return Fail(ErrBadPattern());
      }
    }
    if (advanced) continue;
    // No match; still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      scanChunk(pattern, &star, &chunk);
      // With an empty name matchChunk fails at once and only checks the syntax.
      std::string_view empty;
      if (matchChunk(chunk, empty) == ChunkResult::kBadPattern) return Fail(ErrBadPattern());
    }
    return false;
  }
  // Reached with the pattern used up; an empty pattern therefore matches only an empty name.
  return name.empty();
}

// path holds the text still to be walked and dest the part already resolved, while start and end
// delimit the current element. A link splices its target into path and walking restarts there, so
// links inside targets are resolved as well.
Result<std::string> EvalSymlinks(std::string_view input) {
  std::string path(input);
  // Length of the root prefix, which no step below removes from dest.
  size_t volLen = !path.empty() && path[0] == '/' ? 1 : 0;
  std::string vol = path.substr(0, volLen);
  std::string dest = vol;
  int linksWalked = 0;
  size_t end = volLen;
  for (size_t start = volLen; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    if (end == start) break;
    const std::string_view elem = std::string_view(path).substr(start, end - start);
    if (elem == ".") continue;
    if (elem == "..") {
      // dest is already resolved, so ".." drops its last element.
      size_t r = dest.size();
      while (r > volLen && dest[r - 1] != '/') --r;
      const bool noSlash = r <= volLen;
      // With no separator left to cut at, or a ".." already last, the ".." is appended as text and
      // the final Clean folds it: "a/.." ends as ".".
      if (noSlash || std::string_view(dest).substr(r) == "..") {
        if (dest.size() > volLen) dest.push_back('/');
        dest += "..";
      } else {
        dest.resize(r - 1);
      }
      continue;
    }
    if (!dest.empty() && dest.back() != '/') dest.push_back('/');
    dest.append(elem);

    struct stat st {};
    if (lstat(dest.c_str(), &st) != 0) return Fail(sysError("lstat", dest, errno));
    if (!S_ISLNK(st.st_mode)) {
      // Any text after the element, even a lone trailing slash, requires it to be a directory.
      if (!S_ISDIR(st.st_mode) && end < path.size()) return Fail(Error("not a directory"));
      continue;
    }
    // Also ends cycles, such as two links that point to each other.
    if (++linksWalked > 255) return Fail(Error("EvalSymlinks: too many links"));
    auto link = readLink(dest);
    if (!link) return Fail(link.error());
    // The unread rest follows the target: at "l" in "a/l/x" with target "../b", path becomes
    // "../b/x" while dest falls back to "a". elem viewed the old text and must not be used after
    // this.
    path = *link + path.substr(end);
    if (!link->empty() && (*link)[0] == '/') {
      // An absolute target discards what was resolved so far, and a relative input then gives an
      // absolute result.
      dest = "/";
      vol = "/";
      volLen = 1;
      end = 1;
    } else {
      // A relative link replaces the last element of dest.
      size_t r = dest.size();
      while (r > volLen && dest[r - 1] != '/') --r;
      if (r <= volLen) {
        dest = vol;
      } else {
        dest.resize(r - 1);
      }
      // The new path is walked from its first character.
      end = 0;
    }
  }
  return Clean(dest);
}

bool HasPrefixDir(std::string_view path, std::string_view dir) {
  const std::string p = Clean(path);
  const std::string d = Clean(dir);
  if (p == d) return true;
  // The root needs its own case, because the slash test below looks for a separator after dir, and
  // here dir itself is that slash.
  if (d == "/") return p[0] == '/';
  std::string_view rest;
  if (d == ".") {
    if (p[0] == '/') return false;
    rest = p;
  } else {
    // The byte after the prefix must be a slash, so a longer name that merely starts like dir does
    // not count.
    if (p.size() <= d.size() || p.compare(0, d.size(), d) != 0 || p[d.size()] != '/') return false;
    rest = std::string_view(p).substr(d.size() + 1);
  }
  // In a cleaned path ".." only leads; more of it climbs out of dir.
  return !(rest == ".." || rest.starts_with("../"));
}

}  // namespace quarn::platform
