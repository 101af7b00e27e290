/*
 * Gives tools that read and write files their common ground: classifying paths, wording the error
 * for a missing file, checking text against a token budget, building a whole-file patch and
 * replacing files on disk. Hooks in FileEnv are optional, and an unset one skips its step without
 * an error. A write resolves a symbolic link first, then clears stale temporaries beside the real
 * target, and last chooses between an atomic replacement and overwriting in place. Budget, diff
 * and write failures come back as platform::Result, while the path suggestion helpers answer with
 * an empty string when they have nothing to offer.
 */
#include "tool/builtin/file/helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "config/env/env.h"
#include "environment/filesystem/filesystem.h"
#include "environment/media/image/image.h"
#include "platform/env/env.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "provider/token/token.h"
#include "quarn/protocol/events.h"
#include "tool/builtin/file/internal.h"

namespace quarn::file {

namespace {

// U+202F in UTF-8. It is three bytes long, so code that cuts it off must use size() and not 1.
constexpr std::string_view kNarrowNoBreakSpace = "\xe2\x80\xaf";

// Takes the result of platform::Rel. Only ".." as a whole first component climbs out, so a name
// like "..cache" still counts as inside, and so does ".".
bool insideRelative(std::string_view rel) {
  return rel != ".." && !rel.starts_with("../") && !rel.starts_with("/");
}

}  // namespace

bool fileEnvTruthy(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (env::Truthy(platform::GetenvOr(name, ""))) return true;
  }
  return false;
}

// Scans from the end, so a slash met first hides dots in directory names: "/a.b/c" gives "". The
// dot is part of the result, "x.tar.gz" gives ".gz", and a dotfile such as ".bashrc" is all
// extension.
std::string fileExtension(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') return "";
    if (path[i] == '.') return std::string(path.substr(i));
  }
  return "";
}

// Reading these could wait for terminal input or, as with /dev/zero, never end. The comparison is
// with the trimmed and cleaned spelling, so entries in the list must be in cleaned form. A blank
// path is not blocked.
bool IsBlockedDevicePath(std::string_view path) {
  const std::string_view trimmed = platform::TrimSpaceView(path);
  if (trimmed.empty()) return false;
  const std::string p = platform::Clean(trimmed);
  static constexpr std::array<std::string_view, 12> kBlocked = {
      "/dev/tty",    "/dev/fd/0",  "/dev/fd/1",  "/dev/fd/2",    "/dev/full",    "/dev/zero",
      "/dev/stdin",  "/dev/stdout", "/dev/stderr", "/dev/random", "/dev/urandom", "/dev/console"};
  for (std::string_view b : kBlocked) {
    if (p == b) return true;
  }
  // The per-process names of the three standard streams, such as "/proc/self/fd/0". The slash
  // before the digit matters: "/proc/1/fd/10" does not match.
  return p.starts_with("/proc/") && (p.ends_with("/fd/0") || p.ends_with("/fd/1") || p.ends_with("/fd/2"));
}

bool isMediaReadPath(std::string_view path) {
  return media::ImageMimeType(path).has_value() || platform::ToLower(fileExtension(path)) == ".pdf";
}

bool hasUnsupportedBinaryExtension(std::string_view path) {
  const std::string ext = platform::ToLower(fileExtension(path));
  // PDF and image files are let through because isMediaReadPath accepts them, and SVG because it
  // is text. A file without an extension is not judged by its name.
  if (ext.empty() || ext == ".pdf" || ext == ".svg" || media::ImageMimeType(path).has_value()) return false;
  // The size is spelled out, so it must change along with the list: a number too large would leave
  // empty entries at the end.
  static constexpr std::array<std::string_view, 29> kBinary = {
      ".a",   ".o",   ".7z",  ".db",  ".gz",  ".so",   ".xz",   ".app",   ".bin",    ".bz2",
      ".dll", ".dmg", ".doc", ".exe", ".jar", ".obj",  ".ppt",  ".pyc",   ".rar",    ".tar",
      ".xls", ".zip", ".docx", ".pptx", ".xlsx", ".class", ".dylib", ".sqlite", ".sqlite3"};
  for (std::string_view b : kBinary) {
    if (ext == b) return true;
  }
  return false;
}

bool IsMarkdownPath(std::string_view path) {
  const std::string ext = platform::ToLower(fileExtension(path));
  return ext == ".md" || ext == ".mdx";
}

std::string AlternateScreenshotPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!name.ends_with(".png")) return "";
  std::string changed;
  for (std::string_view suffix : {std::string_view("AM.png"), std::string_view("PM.png")}) {
    // The suffix is 6 bytes and the space 1, so 7 bytes are cut: "Shot AM.png" has 11 and keeps
    // "Shot", to which the narrow space and "AM.png" are added.
    if (name.ends_with(fmt::format(" {}", suffix))) {
      changed = fmt::format("{}{}{}", name.substr(0, name.size() - suffix.size() - 1), kNarrowNoBreakSpace, suffix);
      break;
    }
    // The reverse direction cuts 6 + 3 bytes: the 13-byte name with the narrow space also keeps
    // "Shot" and gets a plain space.
    if (name.ends_with(fmt::format("{}{}", kNarrowNoBreakSpace, suffix))) {
      changed = fmt::format("{} {}", name.substr(0, name.size() - suffix.size() - kNarrowNoBreakSpace.size()), suffix);
      break;
    }
  }
  if (changed.empty()) return "";
  return platform::Join(platform::Dir(path), changed);
}

std::string StripTrailingWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t lineStart = 0;
  // Appends the line that began at lineStart, without its trailing blanks. The trim stops at
  // lineStart, so a line of blanks becomes empty and never eats into the line before it.
  auto flush = [&](size_t end) {
    size_t e = end;
    while (e > lineStart && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    out.append(text.substr(lineStart, e - lineStart));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    flush(i);
    // CRLF is one break, copied whole and stepped over; otherwise the "\n" would count as an extra
    // empty line. A lone "\r" also ends a line. "a \r\nb\t" becomes "a\r\nb".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\r\n";
      ++i;
    } else {
      out.push_back(text[i]);
    }
    lineStart = i + 1;
  }
  // The last line has no break after it, so the loop has not written it yet.
  flush(text.size());
  return out;
}

// Catches a path that left out the working directory's own name. With "/home/u/proj" as the
// working directory, "/home/u/src/a.c" is "src/a.c" relative to the parent, and
// "/home/u/proj/src/a.c" is suggested if it exists.
std::string suggestPathUnderWorkingDirectory(std::string_view path, std::string_view workingDirectory) {
  const std::string_view trimmed = platform::TrimSpaceView(workingDirectory);
  if (trimmed.empty()) return "";
  const std::string cwd = platform::Clean(trimmed);
  const std::string parent = platform::Dir(cwd);
  std::string source(path);
  // Only the directory is resolved, since the file itself is expected to be missing. If the
  // directory cannot be resolved either, the path is used as spelled.
  if (auto dir = platform::EvalSymlinks(platform::Dir(path)); dir) {
    source = platform::Join(*dir, platform::Base(path));
  }
  auto rel = platform::Rel(parent, source);
  if (!rel || !insideRelative(*rel)) return "";
  // A path already under the working directory did not leave out its name, so there is nothing to
  // insert.
  if (auto inCwd = platform::Rel(cwd, source); inCwd && (*inCwd == "." || insideRelative(*inCwd))) return "";
  const std::string candidate = platform::Join(cwd, *rel);
  struct stat st;
  if (::stat(candidate.c_str(), &st) != 0) return "";
  return candidate;
}

// Looks in the same directory for the same stem with another extension: for a missing "main.ts" it
// may answer "main.tsx". The answer is a bare name, the first match in listing order; an
// unreadable directory gives none.
std::string findSimilarFile(std::string_view path) {
  const std::string base = platform::Base(path);
  const std::string stem = base.substr(0, base.size() - fileExtension(base).size());
  const std::string dir = platform::Dir(path);
  auto entries = filesystem::ReadDir(dir);
  if (!entries) return "";
  for (const auto& e : *entries) {
    if (platform::Join(dir, e.name) == path) continue;
    if (e.name.substr(0, e.name.size() - fileExtension(e.name).size()) == stem) return e.name;
  }
  return "";
}

std::string MissingFileMessage(std::string_view path, std::string_view workingDirectory) {
  std::string message =
      fmt::format("File does not exist. Note: your current working directory is {}.", workingDirectory);
  std::string suggestion = suggestPathUnderWorkingDirectory(path, workingDirectory);
  // The sibling scan is only the fallback. The hint is therefore a full path in the first case and
  // just a file name in the second.
  if (suggestion.empty()) suggestion = findSimilarFile(path);
  if (!suggestion.empty()) message += fmt::format(" Did you mean {}?", suggestion);
  return message;
}

// No line matching is done: the old lines are all listed as removed, then the new ones as added,
// even if a single character changed. Add must be called in that order, as both texts go into one
// list.
jsonvalue::List StructuredPatchForContents(const tool::SharedText& oldText, const tool::SharedText& newText) {
  jsonvalue::List hunks = jsonvalue::List::New();
  if (oldText.size() == newText.size() && newText == oldText.view()) return hunks;
  // The lines are those of the two texts themselves: a whole-file hunk of a
  // large file holds no string per line.
  jsonvalue::LineList lines;
  const int64_t oldLines = static_cast<int64_t>(lines.Add("-", oldText));
  const int64_t newLines = static_cast<int64_t>(lines.Add("+", newText));
  jsonvalue::Object hunk = jsonvalue::Object::New(5);
  hunk.Set("old_start", 1);
  hunk.Set("old_lines", oldLines);
  hunk.Set("new_start", 1);
  hunk.Set("new_lines", newLines);
  hunk.Set("lines", lines.Take());
  hunks.Append(std::move(hunk));
  return hunks;
}

platform::Result<void> validateReadTokenBudget(const platform::Context& ctx, std::string_view text,
                                               std::string_view extension, int64_t maxTokens,
                                               const TokenCounter& counter) {
  // A budget below 1 means no limit.
  if (maxTokens < 1 || text.empty()) return {};
  int64_t count = token::RoughForFileType(text, extension);
  // A quarter leaves room for an estimate up to four times too low. With a budget of 25000 the
  // threshold is 6250: an estimate of 6000 passes uncounted, while 7000 asks the counter. If the
  // counter gives no answer, the estimate stands and is what the error message reports.
  if (count != 0 && count > maxTokens / 4 && counter) {
    if (std::optional<int64_t> exact = counter(ctx, text)) count = *exact;
  }
  if (count > maxTokens) {
    return platform::Fail(fmt::format(
        "File content ({} tokens) exceeds maximum allowed tokens ({}). Use offset and limit parameters to read "
        "specific portions of the file, or search for specific content instead of reading the whole file.",
        count, maxTokens));
  }
  return {};
}

// Calls at most one hook. The range hook is preferred because the plain one has no place for
// offset, limit and hasLimit.
void recordReadFileState(std::string_view path, const tool::SharedText& content, bool partial, int64_t offset,
                         int64_t limit, bool hasLimit, const FileEnv& env) {
  if (env.RecordReadRangeState) {
    env.RecordReadRangeState(path, content, partial, offset, limit, hasLimit);
  } else if (env.RecordReadState) {
    env.RecordReadState(path, content, partial, 0);
  }
}

namespace {

// Fills in everything but the two contents, which recordFileChange adds. The "replacements" key is
// present only for a count above zero, so readers must allow for its absence.
protocol::FileChangeEvent changeEvent(const tool::Request& request, const FileChange& change) {
  protocol::FileChangeEvent event;
  event.Action = change.Action;
  event.Encoding = change.Encoding;
  event.Existed = change.Existed;
  event.FilePath = change.Path;
  event.LineEnding = change.LineEnding;
  event.Metadata = jsonvalue::Object::New();
  if (change.Replacements > 0) event.Metadata.Set("replacements", change.Replacements);
  event.ToolName = request.Name;
  event.ToolUseID = request.ToolUseID;
  return event;
}

}  // namespace

void recordFileChange(const platform::Context& ctx, const FileEnv& env, const tool::Request& request,
                      const FileChange& change) {
  if (!env.RecordFileChange) return;
  protocol::FileChangeEvent event = changeEvent(request, change);
  event.OriginalContent = change.OriginalContent;
  event.UpdatedContent = change.UpdatedContent;
  env.RecordFileChange(ctx, event);
}

platform::Result<jsonvalue::Object> gitDiffOutput(const platform::Context& ctx, std::string_view path,
                                                  std::string_view toolName, const FileEnv& env) {
  if (!env.GitDiffProvider) return jsonvalue::Object();
  auto answer = env.GitDiffProvider(ctx, protocol::GitDiffRequest{std::string(path), std::string(toolName)});
  if (!answer) {
    return std::unexpected(platform::Error(
        fmt::format("failed to compute git diff for {}: {}", path, answer.error().message()), answer.error()));
  }
  // The answer has two layers: the outer one tells of failure, the inner one is empty when there
  // is no diff. Both must be checked before the double dereference below.
  if (!*answer) return jsonvalue::Object();
  const protocol::GitDiffResult& diff = **answer;
  if (diff.Status != "modified" && diff.Status != "added") {
    return platform::Fail("git diff status must be modified or added");
  }
  jsonvalue::Object out = jsonvalue::Object::New(7);
  out.Set("filename", diff.Filename);
  out.Set("status", diff.Status);
  out.Set("additions", diff.Additions);
  out.Set("deletions", diff.Deletions);
  out.Set("changes", diff.Changes);
  out.Set("patch", diff.Patch);
  // The key is always set, with null for an unknown repository, so the object has the same seven
  // keys each time.
  out.Set("repository", diff.Repository ? jsonvalue::Value(*diff.Repository) : jsonvalue::Value(nullptr));
  return out;
}

tool::Result errorResult(std::string text) { return tool::ErrorResult(std::move(text)); }

protocol::ResultContentBlock textBlock(std::string text) {
  protocol::ResultContentBlock block;
  block.Type = "text";
  block.Text = std::move(text);
  return block;
}

mode_t newFileMode() { return filesystem::SharedFileMode(); }
mode_t newDirectoryMode() { return filesystem::SharedDirectoryMode(); }

namespace {

// ".<name>.tmp-" and 8 lower-case hex digits: the temporary a crash-safe
// write renames into place.
bool isOwnTemporaryName(std::string_view name) {
  // The test is strict because a match may be deleted. The shortest match has 15 bytes, such as
  // ".a.tmp-0123abcd": a dot, one character of name, 5 of marker and 8 digits. Checking the length
  // first also keeps the substr offsets below from wrapping around.
  constexpr std::string_view kMarker = ".tmp-";
  constexpr size_t kHexDigits = 8;
  if (name.size() < 1 + 1 + kMarker.size() + kHexDigits || name.front() != '.') return false;
  const std::string_view hex = name.substr(name.size() - kHexDigits);
  if (name.substr(name.size() - kHexDigits - kMarker.size(), kMarker.size()) != kMarker) return false;
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

constexpr time_t kStaleTemporarySeconds = 60;

// A writer holds its temporary's lock until the rename, so one that nobody
// holds and that has not changed for a minute belongs to a writer that died.
void removeStaleTemporaries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const time_t now = ::time(nullptr);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (!isOwnTemporaryName(name)) continue;
    const std::string path = platform::Join(dir, name);
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is skipped. A modification time in the
    // future gives a negative age and is kept.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || now - st.st_mtime < kStaleTemporarySeconds) continue;
    // The entry may have changed since lstat: O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the
    // open from hanging on a FIFO.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat held;
    // The age was read by name and the lock taken by descriptor. Equal inode and device numbers
    // show that both concern the same file.
    if (::fstat(fd.get(), &held) != 0 || held.st_ino != st.st_ino || held.st_dev != st.st_dev) continue;
    ::unlink(path.c_str());
  }
  ::closedir(d);
}

// Over the file's own inode, from its start; the length is set last.
platform::Result<void> writeInPlace(const std::string& path, std::span<const std::string_view> pieces) {
  // Without O_TRUNC the old text is not dropped at the start, and without O_CREAT a file that has
  // vanished is an error.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(platform::MakePathError("open", path, errno));
  // Offset in the file across all pieces, while "at" counts within one. After pieces of 3 and 5
  // bytes it is 8.
  size_t done = 0;
  for (std::string_view bytes : pieces) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::pwrite(fd.get(), bytes.data() + at, bytes.size() - at, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      // A write of zero bytes sets no errno and would loop forever, so it is reported as EIO. A
      // short write just continues from where it stopped.
      if (n <= 0) return std::unexpected(platform::MakePathError("write", path, n < 0 ? errno : EIO));
      at += static_cast<size_t>(n);
      done += static_cast<size_t>(n);
    }
  }
  // Cuts off what is left of a longer old text: 8 new bytes over a 10-byte file would otherwise
  // keep the last 2 old ones.
  if (::ftruncate(fd.get(), static_cast<off_t>(done)) != 0) {
    return std::unexpected(platform::MakePathError("truncate", path, errno));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(platform::MakePathError("sync", path, errno));
  return {};
}

}  // namespace

platform::Result<void> writeFileKeepingMode(const std::string& path, std::string_view bytes, mode_t newMode) {
  return writeFileKeepingMode(path, std::span<const std::string_view>(&bytes, 1), newMode);
}

platform::Result<void> writeFileKeepingMode(const std::string& path, std::span<const std::string_view> pieces,
                                            mode_t newMode) {
  std::string target = path;
  struct stat st;
  // A rename onto the link's own path would replace the link with a regular file, so the target is
  // worked out first.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (auto resolved = platform::EvalSymlinks(path); resolved) {
      target = *resolved;
    } else {
      // A dangling link: its own target is created.
      std::string link(4096, '\0');
      // readlink adds no terminating null; its return value is the only length.
      const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
      if (n < 0) return std::unexpected(platform::MakePathError("readlink", path, errno));
      link.resize(static_cast<size_t>(n));
      // A relative target counts from the link's directory, not from the process's working
      // directory.
      target = link.starts_with('/') ? link : platform::Join(platform::Dir(path), link);
    }
  }
  removeStaleTemporaries(platform::Dir(target));
  mode_t mode = newMode;
  if (::stat(target.c_str(), &st) == 0) {
    // The mask keeps the setuid, setgid and sticky bits along with the nine permission bits. For a
    // file that does not exist yet, newMode stands.
    mode = st.st_mode & 07777;
    // The rename would replace a file whatever its mode: the file's own
    // permission decides, as it does for every other writer.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      return std::unexpected(platform::MakePathError("open", target, errno));
    }
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return writeInPlace(target, pieces);
  }
  return platform::WriteFileAtomic(target, pieces, mode);
}

}  // namespace quarn::file
