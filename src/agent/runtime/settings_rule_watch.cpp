#include "agent/runtime/settings_rule_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/file/descriptor.h"

namespace quarn::runtime {

namespace {

constexpr int64_t kStillSeconds = 2;

// What stat says of |path| (links followed; a directory counts too, so a
// drop-in folder tells of files added or taken away).
std::optional<platform::FileVersion> pathVersion(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return platform::FileVersion{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace

void SettingsRuleWatch::Refresh(const Reading& reading, bool force) {
  std::lock_guard lock(mu_);
  if (read_ && !force && !changedLocked()) return;
  // Looked at before they are read: a change during the reading is seen by
  // the next call.
  std::vector<settings::SourceFile> files = reading.Files();
  std::vector<Seen> seen;
  seen.reserve(files.size());
  for (const settings::SourceFile& file : files) seen.push_back({file.Path, pathVersion(file.Path)});
  settings::Snapshot snapshot = reading.Load();
  keepLastGoodLocked(snapshot, files);
  reading.Install(snapshot);
  seen_ = std::move(seen);
  read_ = true;
}

std::vector<std::pair<std::string, jsonvalue::Object>> SettingsRuleWatch::LastGood() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, jsonvalue::Object>> out;
  out.reserve(lastGood_.size());
  for (const auto& [name, source] : lastGood_) out.emplace_back(name, jsonvalue::CloneMap(source.Values));
  return out;
}

bool SettingsRuleWatch::changedLocked() const {
  for (const Seen& s : seen_) {
    if (s.Version && !s.Version->SettledFor(kStillSeconds)) return true;
    if (pathVersion(s.Path) != s.Version) return true;
  }
  return false;
}

void SettingsRuleWatch::keepLastGoodLocked(settings::Snapshot& snapshot,
                                           const std::vector<settings::SourceFile>& files) {
  std::map<std::string, const settings::SourceError*, std::less<>> broken;
  for (const settings::SourceError& e : snapshot.Errors) {
    if (!e.Path.empty()) broken.emplace(e.Name, &e);
  }
  std::map<std::string, settings::LoadedSource*, std::less<>> loaded;
  for (settings::LoadedSource& s : snapshot.Sources) {
    if (!s.Path.empty()) loaded.emplace(s.Name, &s);
  }
  // The files' sources in merge order, each broken one by what it gave
  // last; then the sources of no file (inline, managed) as they came.
  std::vector<settings::LoadedSource> sources;
  for (const settings::SourceFile& file : files) {
    if (file.Name.empty()) continue;
    if (auto it = loaded.find(file.Name); it != loaded.end()) {
      lastGood_.insert_or_assign(file.Name, *it->second);
      reported_.erase(file.Name);
      sources.push_back(std::move(*it->second));
      continue;
    }
    auto bad = broken.find(file.Name);
    if (bad == broken.end()) {
      // Missing, blank or empty: it gives no rules any more.
      lastGood_.erase(file.Name);
      reported_.erase(file.Name);
      continue;
    }
    auto kept = lastGood_.find(file.Name);
    if (kept == lastGood_.end() || kept->second.Path != file.Path) continue;
    sources.push_back(kept->second);
    if (reported_.insert(file.Name).second) {
      const std::string line = "qrn: settings: " + file.Name + ": " + bad->second->Message +
                               "; the permission rules it gave before stay in force\n";
      platform::IgnoreResult(platform::WriteAll(STDERR_FILENO, line));
    }
  }
  for (settings::LoadedSource& s : snapshot.Sources) {
    if (s.Path.empty()) sources.push_back(std::move(s));
  }
  snapshot.Sources = std::move(sources);
}

}  // namespace quarn::runtime
