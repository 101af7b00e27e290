// The walk of `git log --oneline` over the object files.

#include <algorithm>
#include <set>

#include "agent/runtime/gitobjects/internal.h"
#include "platform/text/text.h"

namespace quarn::gitobjects {

namespace {

// git's blanks in a message: space, tab, newline and carriage return.
bool gitMessageBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The subject `--oneline` prints: blank lines skipped, then the lines up
// to the next blank one, each without its trailing blanks, joined by a
// space.
std::string onelineSubject(std::string_view message) {
  std::string subject;
  bool started = false;
  while (!message.empty()) {
    const size_t nl = message.find('\n');
    std::string_view line = message.substr(0, nl == std::string_view::npos ? message.size() : nl + 1);
    message.remove_prefix(line.size());
    while (!line.empty() && gitMessageBlank(line.back())) line.remove_suffix(1);
    if (line.empty()) {
      if (started) break;
      continue;
    }
    if (started) subject += ' ';
    subject.append(line);
    started = true;
  }
  return subject;
}

// The log; nullopt when the reading declined, with |gitCannotRead| set
// when git cannot read an object of it either, and |headUnreadable| when
// that object is HEAD's commit.
std::optional<std::string> walkRecentCommits(const std::string& objectsDir, const ObjectID& head, size_t count,
                                             const ReadLimits& limits, bool& gitCannotRead, bool& headUnreadable) {
  std::unique_ptr<ObjectStore> store = ObjectStore::open(objectsDir, limits);
  if (!store) return std::nullopt;
  auto load = [&store, &gitCannotRead](const ObjectID& id) -> std::optional<WalkedCommit> {
    std::optional<GitObject> object = store->read(id);
    gitCannotRead = store->gitCannotRead();
    if (!object || object->Type != "commit") return std::nullopt;
    return parseCommitObject(id, object->Content);
  };
  // The walk's queue: a commit goes after every one at least as new. Each
  // shown commit's parents are read, as git reads them.
  std::vector<WalkedCommit> queue;
  std::set<ObjectID> seen{head};
  std::optional<WalkedCommit> first = load(head);
  headUnreadable = gitCannotRead;
  if (!first) return std::nullopt;
  queue.push_back(std::move(*first));
  std::string out;
  for (size_t shown = 0; shown < count && !queue.empty(); ++shown) {
    WalkedCommit commit = std::move(queue.front());
    queue.erase(queue.begin());
    for (const ObjectID& parent : commit.Parents) {
      if (!seen.insert(parent).second) continue;
      std::optional<WalkedCommit> p = load(parent);
      if (!p) return std::nullopt;
      auto at = std::find_if(queue.begin(), queue.end(), [&](const WalkedCommit& c) { return c.Date < p->Date; });
      queue.insert(at, std::move(*p));
    }
    std::optional<size_t> length = store->abbreviationLength(commit.ID);
    if (!length) return std::nullopt;
    out.append(objectHex(commit.ID), 0, *length).append(" ").append(commit.Subject).append("\n");
  }
  return out;
}

}  // namespace

std::optional<WalkedCommit> parseCommitObject(const ObjectID& id, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  WalkedCommit commit;
  commit.ID = id;
  auto nextLine = [&text]() -> std::optional<std::string_view> {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    return line;
  };
  auto named = [](std::string_view line, std::string_view key) -> std::optional<ObjectID> {
    if (!line.starts_with(key)) return std::nullopt;
    return ParseObjectID(line.substr(key.size()));
  };
  std::optional<std::string_view> line = nextLine();
  if (!line || !named(*line, "tree ")) return std::nullopt;
  for (line = nextLine(); line && line->starts_with("parent "); line = nextLine()) {
    std::optional<ObjectID> parent = named(*line, "parent ");
    if (!parent) return std::nullopt;
    commit.Parents.push_back(*parent);
  }
  if (!line || !line->starts_with("author ")) return std::nullopt;
  line = nextLine();
  if (!line || !line->starts_with("committer ")) return std::nullopt;
  // "committer <name> <<email>> <seconds> <zone>"
  const size_t close = line->find('>');
  if (close == std::string_view::npos || line->substr(close).size() < 3 || (*line)[close + 1] != ' ') {
    return std::nullopt;
  }
  std::string_view seconds = line->substr(close + 2);
  seconds = seconds.substr(0, seconds.find(' '));
  if (seconds.empty() || seconds.size() > 19) return std::nullopt;
  for (char c : seconds) {
    if (c < '0' || c > '9') return std::nullopt;
    commit.Date = commit.Date * 10 + static_cast<uint64_t>(c - '0');
  }
  for (line = nextLine(); line && !line->empty(); line = nextLine()) {
    if (!line->starts_with("encoding ")) continue;
    const std::string encoding = platform::ToLower(line->substr(9));
    if (encoding != "utf-8" && encoding != "utf8") return std::nullopt;
  }
  // Headers that run to the end leave an empty message.
  commit.Subject = line ? onelineSubject(text) : std::string();
  return commit;
}

RecentCommits ReadRecentCommits(const std::string& objectsDir, const ObjectID& head, size_t count,
                                const ReadLimits& limits) {
  RecentCommits result;
  bool gitCannotRead = false;
  bool headUnreadable = false;
  if (std::optional<std::string> text =
          walkRecentCommits(objectsDir, head, count, limits, gitCannotRead, headUnreadable)) {
    result.Kind = RecentCommits::Outcome::Read;
    result.Text = std::move(*text);
  } else if (std::chrono::steady_clock::now() >= limits.Deadline) {
    result.Kind = RecentCommits::Outcome::OutOfTime;
  } else if (gitCannotRead) {
    result.Kind = RecentCommits::Outcome::GitFails;
    result.HeadUnreadable = headUnreadable;
  }
  return result;
}

}  // namespace quarn::gitobjects
