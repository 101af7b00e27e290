#pragma once

// What qrn itself wrote into a project's local settings file
// (".quarn/settings.local.json"), kept in the user's configuration
// directory. A repository can ship that file, so its command allow rules and
// additional directories count only where qrn wrote them there (an "always
// allow" the host answered with), and only while the file holds exactly the
// bytes qrn last wrote: a file shipped or edited by another program allows
// nothing. One record per local settings file, named by the digest of its
// path, holding the file's path, the digest of what qrn last wrote and the
// entries qrn added.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace quarn::settings {

// The allow rules and additional directories qrn wrote into one file.
struct LocalSettingsWrites {
  std::vector<std::string> Allow;
  std::vector<std::string> AdditionalDirectories;
};

// Whether the local settings file at |path| holds exactly what qrn last
// wrote there, with the entries qrn wrote; nullopt when the file differs
// (shipped, or changed by another program) or nothing was recorded.
// |configDir| is the resolved configuration directory.
std::optional<LocalSettingsWrites> LocalSettingsWrittenByQrn(std::string_view configDir, std::string_view path);

// Records qrn's write of |after| over |before| (the file's bytes before it,
// "" when it was missing) to |path|. |change| edits the entries qrn wrote:
// the recorded ones when |before| is what qrn last wrote, else none, so a
// write into a shipped file vouches only for its own entries. Called while
// the file's lock is held, before the write; a write that fails then leaves
// a record the file does not match, which allows nothing.
platform::Result<void> RecordLocalSettingsWrite(std::string_view configDir, std::string_view path,
                                                std::string_view before, std::string_view after,
                                                const std::function<void(LocalSettingsWrites&)>& change);

}  // namespace quarn::settings
