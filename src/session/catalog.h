#pragma once

// Finding the sessions of a project.

#include <string>
#include <string_view>

namespace quarn::session {

// The id of the newest session of |cwd|: of the non-empty transcripts named
// by a valid session id in the project directory, the one modified last
// (the smaller name between equal times); "" when there is none.
std::string LatestSessionID(std::string_view configDir, std::string_view cwd);

}  // namespace quarn::session
