#include "tool/read_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "config/config.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace quarn::tool {

FileState NewFileState() { return FileState{}; }

std::string ResolvePath(std::string_view base, std::string_view path) {
  std::string p = config::ExpandHome(platform::TrimSpaceView(path));
  if (p.empty()) return std::string(base);
  if (p.front() == '/') return platform::Clean(p);
  return platform::Join(base, p);
}

std::string DisplayPath(std::string_view base, std::string_view path) {
  auto rel = platform::Rel(base, path);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) return platform::Clean(path);
  return std::move(*rel);
}

std::string ReadStateKey(std::string_view path) {
  auto abs = platform::Abs(path);
  std::string p = abs ? std::move(*abs) : std::string(path);
  return platform::Clean(platform::TrimSpaceView(p));
}

int64_t ModificationTimestampMillis(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

ReadState ReadStateFromContent(SharedText content, bool partial, int64_t timestampMs) {
  return ReadState{.Content = std::move(content), .IsPartialView = partial, .TimestampMs = timestampMs};
}

ReadState ReadRangeStateFromContent(SharedText content, bool partial, int64_t offset,
                                    int64_t limit, bool hasLimit, int64_t timestampMs) {
  return ReadState{.Content = std::move(content),
                   .FromRead = true,
                   .HasLimit = hasLimit,
                   .IsPartialView = partial,
                   .Limit = limit,
                   .Offset = offset,
                   .TimestampMs = timestampMs};
}

platform::Result<SeededReadState> SeedReadState(std::string_view path, int64_t timestampMs) {
  constexpr std::string_view kPrefix = "tool: seed read state: ";
  // The kind of file is judged before its time, so a pipe or device named by
  // the host is refused whatever time came with it.
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return platform::Fail(platform::Error::Wrap(
        kPrefix, platform::Error("read " + std::string(path) + ": not a regular file")));
  }
  const int64_t m = ModificationTimestampMillis(path);
  if (m <= 0 || m > timestampMs) return SeededReadState{ReadState{}, m, false};
  auto data = platform::ReadRegularFile(path, kMaxReadStateFileBytes);
  if (!data) {
    if (platform::RefusalOf(data.error())) return platform::Fail(platform::Error::Wrap(kPrefix, data.error()));
    return SeededReadState{ReadState{}, m, false};
  }
  return SeededReadState{ReadState{.Content = SharedText(NormalizeFileText(*data)), .TimestampMs = m}, m, true};
}

std::string NormalizeFileText(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string content;
  content.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    content.push_back(text[i]);
  }
  return content;
}

platform::Result<void> RequireFreshReadState(const ReadState& state, bool found, int64_t mtimeMs,
                                             std::string_view content) {
  if (!found || state.IsPartialView) return platform::Fail(std::string(kFileNotReadYet));
  if (state.TimestampMs >= mtimeMs) return {};
  if (state.Content == content) return {};
  return platform::Fail(std::string(kFileModifiedSinceRead));
}

jsonvalue::Object ClonePersistenceMetadata(const jsonvalue::Object& metadata) {
  return jsonvalue::CloneMapShallowIfNonEmpty(metadata);
}

PersistenceCandidate CandidateFromChangeEvent(std::string_view path, std::string_view name,
                                              const protocol::FileChangeEvent& event) {
  return PersistenceCandidate{.Action = platform::TrimSpace(event.Action),
                              .Filename = std::string(name),
                              .Metadata = ClonePersistenceMetadata(event.Metadata),
                              .Path = std::string(path),
                              .ToolName = platform::TrimSpace(event.ToolName),
                              .ToolUseID = platform::TrimSpace(event.ToolUseID)};
}

std::vector<PersistenceCandidate> CompactPersistenceCandidates(
    const std::vector<PersistenceCandidate>& candidates) {
  std::vector<PersistenceCandidate> out;
  if (candidates.empty()) return out;
  std::unordered_map<std::string, size_t> index;
  for (const auto& c : candidates) {
    PersistenceCandidate copy = c;
    copy.Metadata = ClonePersistenceMetadata(c.Metadata);
    std::string key = platform::TrimSpace(c.Path);
    if (key.empty()) key = platform::TrimSpace(c.Filename);
    auto [it, added] = index.try_emplace(std::move(key), out.size());
    if (added) {
      out.push_back(std::move(copy));
    } else {
      out[it->second] = std::move(copy);
    }
  }
  return out;
}

namespace {

std::vector<std::string_view> splitNewlines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

constexpr size_t kSnippetContextLines = 8;
constexpr size_t kSnippetMaxBytes = 8192;

}  // namespace

std::string SnippetForTwoFileDiff(std::string_view oldText, std::string_view newText) {
  if (oldText == newText) return std::string();
  const auto oldLines = splitNewlines(oldText);
  const auto newLines = splitNewlines(newText);
  const size_t o = oldLines.size();
  const size_t n = newLines.size();
  size_t p = 0;
  while (p < o && p < n && oldLines[p] == newLines[p]) ++p;
  size_t s = 0;
  while (s < o - p && s < n - p && oldLines[o - 1 - s] == newLines[n - 1 - s]) ++s;
  const size_t from = p > kSnippetContextLines ? p - kSnippetContextLines : 0;
  const size_t to = std::min(n, n - s + kSnippetContextLines);

  std::string excerpt;
  for (size_t i = from; i < to; ++i) {
    if (i > from) excerpt.push_back('\n');
    excerpt += fmt::format("{}\t", i + 1);
    excerpt.append(newLines[i]);
  }
  if (excerpt.size() <= kSnippetMaxBytes) return excerpt;

  // Cut at the last line break within the limit (at the limit itself when
  // there is none past the first byte). The lines left out are those after
  // the cut: a cut at a line break does not count the line that ends there.
  size_t cut = excerpt.rfind('\n', kSnippetMaxBytes - 1);
  size_t restStart;
  if (cut == std::string::npos || cut == 0) {
    cut = kSnippetMaxBytes;
    restStart = cut;
  } else {
    restStart = cut + 1;
  }
  const std::string_view rest = std::string_view(excerpt).substr(restStart);
  const size_t truncated =
      static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1;
  return fmt::format("{}\n\n... [{} lines truncated] ...", std::string_view(excerpt).substr(0, cut),
                     truncated);
}

}  // namespace quarn::tool
