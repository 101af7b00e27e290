#pragma once

// Changing one settings file on disk. Every writer of a settings file goes
// through UpdateSettingsFile: changes of one path, from this process or any
// other, take turns from the read they are based on through the rename, and
// the file is replaced whole, so a crash never leaves half a file.

#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::settings {

// Reads the settings object the change starts from; the caller's reader
// keeps its own messages (a missing or blank file usually reads as {}).
using SettingsReader = std::function<platform::Result<jsonvalue::Object>(const std::string& path)>;
// Changes the object in place; an error leaves the file as it was.
using SettingsChange = std::function<platform::Result<void>(jsonvalue::Object& settings)>;

// Reads |path| with |read|, applies |change| and writes the result, holding
// throughout the process's lock of that path and the lock file "<path>.lock"
// (removed again when done) that keeps other processes out. Nothing is
// written when reading or the change fails, or when the lock stays taken for
// 10 seconds. A blank path does nothing.
platform::Result<void> UpdateSettingsFile(std::string_view path, const SettingsReader& read,
                                          const SettingsChange& change);

// The bytes WriteSettingsObject writes for |settings|.
platform::Result<std::string> EncodeSettingsObject(const jsonvalue::Object& settings);

// Writes |settings| as two-space indented JSON with sorted keys, "<", ">"
// and "&" escaped, numbers in their text as read, and a final newline. The
// file is replaced atomically (temporary, fsync, rename) and keeps the mode
// of a regular file already there; a new one gets 0644 (0664 collaborative),
// new directories 0755 (0775). Call it only inside UpdateSettingsFile.
platform::Result<void> WriteSettingsObject(std::string_view path, const jsonvalue::Object& settings);

// Refuses ("settings: <path> leads outside the project") a settings file of
// the project at |path| whose folder, links followed as far as it exists,
// lies outside |projectRoot|: a repository's own ".quarn" link must not
// move the project's settings, or the sandbox's own files, elsewhere.
platform::Result<void> RefuseProjectPathOutside(std::string_view projectRoot, std::string_view path);

}  // namespace quarn::settings
