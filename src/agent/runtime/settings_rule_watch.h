#pragma once

// The settings files the session's permission rules come from, as they were
// when the rules were last read. Each tool call looks at them (one stat
// each) and has the rules read again when one changed, so a rule written
// while a session runs holds from the next call on. A file that changed
// within the clock's last ticks may change again with the same size and
// times: it is read again until it has been still. A file that turns
// unreadable or invalid keeps the rules it gave last, named once on stderr.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/settings/settings.h"
#include "platform/file/file.h"

namespace quarn::runtime {

class SettingsRuleWatch {
 public:
  struct Reading {
    // Every settings file the rules may come from, existing or not, in merge
    // order; one without a name is only watched (a managed file, a folder).
    std::function<std::vector<settings::SourceFile>()> Files;
    // The settings as the files now say.
    std::function<settings::Snapshot()> Load;
    // Makes the rules of |snapshot| the session's.
    std::function<void(const settings::Snapshot&)> Install;
  };
  // Reads and installs the rules when a watched file changed since the last
  // reading, when there was none yet, or with |force|. The lock is held
  // throughout, so an older reading never lands after a newer one.
  void Refresh(const Reading& reading, bool force);
  // The values each settings file gave at its last good reading, by source
  // name: what a file that turns broken keeps in force.
  std::vector<std::pair<std::string, jsonvalue::Object>> LastGood() const;

 private:
  struct Seen {
    std::string Path;
    std::optional<platform::FileVersion> Version;  // none: nothing there
  };
  bool changedLocked() const;
  // |snapshot| with the last good source of each broken file in its place.
  void keepLastGoodLocked(settings::Snapshot& snapshot, const std::vector<settings::SourceFile>& files);

  mutable std::mutex mu_;
  bool read_ = false;                                                     // under mu_
  std::vector<Seen> seen_;                                                // under mu_
  std::map<std::string, settings::LoadedSource, std::less<>> lastGood_;  // under mu_, by source name
  std::set<std::string, std::less<>> reported_;                          // under mu_: broken sources named
};

}  // namespace quarn::runtime
