#pragma once

// Where transcripts and session artefacts live: one directory per project
// under "projects" of the configuration root, named from the canonical
// working directory.

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace quarn::session {

// The absolute path with links resolved (each step falling back to the text
// it started from), in NFC; "" for a blank path.
std::string CanonicalizePath(std::string_view path);
// Every character that is not an ASCII letter or digit becomes "-"; over 200
// characters the first 200, "-" and the base-36 hash of |path|.
std::string SanitizePath(std::string_view path);
// The project directory of |cwd| under the configuration root of |configDir|.
std::string ProjectDir(std::string_view configDir, std::string_view cwd);
// The project directory joined with the trimmed session id ("default" when blank).
std::string SessionArtifactsDir(std::string_view configDir, std::string_view cwd, std::string_view sessionID);

// A session id may name files only when it is a UUID (any version, any case)
// or an agent-id name ([A-Za-z0-9._-]{1,128}, not beginning with ".", which
// covers "default" and the ids of subagent sessions); else
// "session: invalid session id "<id>"". A blank id passes.
platform::Result<void> ValidateSessionID(std::string_view sessionID);

}  // namespace quarn::session
