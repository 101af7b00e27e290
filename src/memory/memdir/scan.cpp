// The scan of a topic directory: a lexical walk that reads the first lines
// of each Markdown file, and the front matter those lines hold.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "memory/memdir/internal.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace quarn::memdir {

namespace {

constexpr std::string_view kEntrypointName = "MEMORY.md";
constexpr std::string_view kTopicSuffix = ".md";
constexpr size_t kReadChunk = 4096;

// Cuts to whole milliseconds: 5 s and 42999999 ns give 5042.
int64_t modifiedMillis(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The names in |dir| in byte order; none when it cannot be read.
std::optional<std::vector<std::string>> directoryNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  // readdir promises no order, so sorting is what makes the walk repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Walks |dir| depth first; false when the context ended the walk.
bool walkTopicDirectory(const platform::Context& ctx, const std::string& root, const std::string& dir,
                        std::vector<Header>& out) {
  std::optional<std::vector<std::string>> names = directoryNames(dir);
  if (!names) return true;  // an unreadable directory: its subtree is skipped
  for (const std::string& name : *names) {
    // Asked before each entry. A false passes up through every level of the recursion, and
    // ScanMemoryFiles then discards what was gathered.
    if (ctx.Done()) return false;
    std::string path = dir + "/" + name;
    struct stat st {};
    // lstat describes a link itself, so a link to a directory does not pass S_ISDIR and link
    // cycles cannot trap the walk. A link whose name ends in ".md" still reaches readMemoryHeader,
    // which follows it.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!walkTopicDirectory(ctx, root, path, out)) return false;
      continue;
    }
    // Tested after the directory case, so a directory called "notes.md" is walked and not taken
    // for a topic file.
    if (name == kEntrypointName || !name.ends_with(kTopicSuffix)) continue;
    if (std::optional<Header> header = readMemoryHeader(root, path)) out.push_back(std::move(*header));
  }
  return true;
}

}  // namespace

// Reads in chunks and cuts them at line feeds, with |pending| carrying an unfinished line into the
// next chunk. Reading stops once |limit| lines are complete, so a long body is not loaded.
std::optional<std::string> readFirstLines(std::string_view path, size_t limit) {
  auto fd = platform::OpenRegularFile(path);
  if (!fd) return std::nullopt;
  std::vector<std::string> lines;
  std::string pending;
  char buffer[kReadChunk];
  bool failed = false;
  auto take = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  };
  while (lines.size() < limit) {
    const ssize_t n = platform::RetryOnEintr([&] { return ::read(fd->get(), buffer, sizeof buffer); });
    if (n < 0) {
      // A read error keeps the lines already taken, like an overlong line; only a failure before
      // the first line gives nullopt.
      failed = true;
      break;
    }
    if (n == 0) {
      // A last line without a feed still counts, while a file that ends in a feed gains no empty
      // line.
      if (!pending.empty()) take(std::move(pending));
      break;
    }
    std::string_view piece(buffer, static_cast<size_t>(n));
    while (!piece.empty() && lines.size() < limit && !failed) {
      const size_t feed = piece.find('\n');
      // Without a feed the length is npos and the whole piece is taken. The feed itself is not
      // stored, which is why the test below uses >=: 65535 bytes fit, 65536 do not.
      pending.append(piece.substr(0, feed));
      // A line that does not fit the line buffer (its feed included) ends the read.
      if (pending.size() >= kMaxFrontmatterLineBytes) {
        failed = true;
      } else if (feed == std::string_view::npos) {
        piece = {};
      } else {
        piece.remove_prefix(feed + 1);
        take(std::move(pending));
        // A moved-from string has an unspecified value, so it is emptied before the next line is
        // gathered.
        pending.clear();
      }
    }
    if (failed) break;
  }
  if (failed && lines.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::map<std::string, std::string, std::less<>> parseFrontmatter(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Drops the carriage return of each CRLF pair, so the marker searches below need to know line
    // feeds only.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  std::map<std::string, std::string, std::less<>> out;
  if (text.size() <= 3 || !text.starts_with("---\n")) return out;
  std::string_view rest = std::string_view(text).substr(4);
  // The search starts behind the opening line. As readMemoryHeader passes in only the first
  // kFrontmatterLines lines, a block that closes later than that yields no keys.
  const size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return out;
  std::string_view body = rest.substr(0, close);
  while (!body.empty()) {
    const size_t feed = body.find('\n');
    std::string_view line = body.substr(0, feed);
    body = feed == std::string_view::npos ? std::string_view() : body.substr(feed + 1);
    // Only the first colon splits, so "description: build: notes" keeps "build: notes" as its
    // value.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = platform::ToLower(platform::TrimSpace(line.substr(0, colon)));
    if (key.empty()) continue;
    std::string_view value = platform::TrimSpaceView(line.substr(colon + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    // A key given twice keeps its last value.
    out[std::move(key)] = std::string(value);
  }
  return out;
}

std::optional<Header> readMemoryHeader(std::string_view directory, std::string_view path) {
  struct stat st {};
  const std::string file(path);
  // stat follows links, so the time kept for a linked file is that of its target.
  if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  std::optional<std::string> lines = readFirstLines(path, kFrontmatterLines);
  if (!lines) return std::nullopt;
  Header header;
  header.FilePath = platform::Clean(path);
  auto rel = platform::Rel(directory, header.FilePath);
  // A relative path that leads out of |directory| or names the directory itself is no use as a
  // file name, so the base name stands in.
  if (!rel || *rel == "." || rel->starts_with("../") || *rel == ".." || platform::IsAbs(*rel)) {
    header.Filename = platform::Base(header.FilePath);
  } else {
    header.Filename = *rel;
  }
  auto keys = parseFrontmatter(*lines);
  if (auto it = keys.find("description"); it != keys.end()) header.Description = platform::TrimSpace(it->second);
  if (auto it = keys.find("type"); it != keys.end()) {
    std::string type = platform::TrimSpace(it->second);
    // The match is exact: "User" leaves the type empty, and the manifest then prints no bracket
    // for it.
    if (IsMemoryType(type)) header.Type = std::move(type);
  }
  header.MtimeMs = modifiedMillis(st);
  return header;
}

std::vector<Header> ScanMemoryFiles(const platform::Context& ctx, std::string_view directory) {
  const std::string dir = platform::TrimSpace(directory);
  if (dir.empty()) return {};
  std::vector<Header> out;
  const std::string root = platform::Clean(dir);
  if (!walkTopicDirectory(ctx, root, root, out)) return {};
  // Sorted before the cut, so the files beyond the limit that fall away are the oldest ones. The
  // name settles equal times and keeps the result stable between scans.
  std::sort(out.begin(), out.end(), [](const Header& a, const Header& b) {
    if (a.MtimeMs != b.MtimeMs) return a.MtimeMs > b.MtimeMs;
    return a.Filename < b.Filename;
  });
  if (out.size() > kMaxScannedMemoryFiles) out.resize(kMaxScannedMemoryFiles);
  return out;
}

}  // namespace quarn::memdir
