// The session's protected paths: the settings files of every layer it reads
// and the folder of its transcripts. A change to them would carry the
// model's choice into the rules of this and every later session.

#include "config/config.h"
#include "config/settings/settings.h"
#include "environment/filesystem/filesystem.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/executor/link_paths.h"
#include "tool/executor/permission/denied_identities.h"
#include "tool/executor/permission/permissions.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {

SessionProtectedPaths Permissions::sessionProtectedPaths() const {
  SessionProtectedPaths out;
  // Paths are expanded and cleaned before the comparison, so different spellings of one path
  // collapse into one entry. When the three session directories below coincide, their files are
  // listed once.
  auto add = [](std::vector<std::string>& list, const std::string& path) {
    if (platform::IsBlank(path)) return;
    std::string clean = platform::Clean(config::ExpandHome(path));
    for (const auto& p : list) {
      if (p == clean) return;
    }
    list.push_back(std::move(clean));
  };
  const env::Map environment = session().environmentSnapshot().value_or(env::Map{});
  const std::string configDir = config::Resolve(deps_.ConfigDir);
  add(out.Files, platform::Join(configDir, "settings.json"));
  // Holders are matched by equality alone, so listing the folder guards it against being moved or
  // removed whole without denying other files inside it.
  add(out.Holders, configDir);
  out.Transcripts = platform::Clean(platform::Join(configDir, "projects"));
  for (const std::string& dir :
       {session().permissionDirectory(), session().DefaultDirectory(), session().CurrentWorkingDirectory()}) {
    if (platform::IsBlank(dir)) continue;
    add(out.Files, platform::Join(dir, ".quarn", "settings.json"));
    add(out.Files, platform::Join(dir, ".quarn", "settings.local.json"));
    add(out.Holders, platform::Join(dir, ".quarn"));
  }
  if (auto flag = settings::FlagSource(deps_.Settings, session().DefaultDirectory());
      flag && !platform::IsBlank(flag->Path)) {
    add(out.Files, flag->Path);
  }
  if (const std::string managed = platform::TrimSpace(config::ManagedSettingsRoot(environment)); !managed.empty()) {
    add(out.Files, platform::Join(managed, config::kManagedSettingsFile));
    // Unlike the entries in Files, a tree covers everything beneath it, whatever the file names
    // are.
    add(out.Trees, platform::Join(managed, config::kManagedSettingsDropInDir));
    add(out.Holders, managed);
  }
  return out;
}

// Compares the path both as written and with links resolved against each protected entry, itself
// in both forms. A settings file that is a link is therefore covered under its own name and at its
// target.
LocalDecision Permissions::protectedPathDenial(const SessionProtectedPaths& paths, std::string_view rawPath) const {
  const std::string path = platform::Clean(config::ExpandHome(rawPath));
  if (path.empty()) return Undecided();
  const std::string real = resolveThroughLinks(path);
  auto denied = [&] { return DenyLocally(std::string(kProtectedSessionPath) + path); };
  // A transcript, the folder of them or a project's folder in it.
  auto transcript = [&](const std::string& spelling, const std::string& folder) {
    // Containment is tested first, so a .jsonl file elsewhere is unaffected. With folder
    // /c/projects, both /c/projects/a and /c/projects/a/s.jsonl match, the first by its parent and
    // the second by its suffix, but /c/projects/a/notes.md does not.
    if (folder.empty() || !filesystem::WithinDirectory(spelling, folder)) return false;
    if (spelling.ends_with(".jsonl") || spelling == folder) return true;
    return platform::Dir(spelling) == folder;
  };
  for (const std::string& spelling : {path, real}) {
    for (const auto& f : paths.Files) {
      if (spelling == f || spelling == resolveThroughLinks(f)) return denied();
    }
    for (const auto& t : paths.Trees) {
      if (filesystem::WithinDirectory(spelling, t) || filesystem::WithinDirectory(spelling, resolveThroughLinks(t))) {
        return denied();
      }
    }
    if (transcript(spelling, paths.Transcripts) ||
        (!paths.Transcripts.empty() && transcript(spelling, resolveThroughLinks(paths.Transcripts)))) {
      return denied();
    }
    // A folder that holds them, moved or removed whole.
    for (const auto& h : paths.Holders) {
      if (spelling == h || spelling == resolveThroughLinks(h)) return denied();
    }
  }
  // A second name of a settings file.
  if (linkedToDeniedFile(path, paths.Files) == LinkedIdentity::denied) return denied();
  return Undecided();
}

}  // namespace quarn::executor
