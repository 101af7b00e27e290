#pragma once

// Tells from a successful shell command and its output whether it committed,
// pushed, merged, rebased or cherry-picked with git, or created or changed a
// pull request. Pure functions over two strings; the caller fills the shell,
// tool and directory fields of the event and delivers it.

#include <optional>
#include <string>
#include <string_view>

#include "platform/regex/regex.h"
#include "quarn/protocol/events.h"

namespace quarn::executor {

// The host of the pull-request addresses that the output is searched for.
inline constexpr std::string_view kGitHubWebHost = "github.com";

struct GitOperationDetection {
  protocol::GitOperationEvent Event;  // Command and the detected fields
  bool Detected = false;
};

// |output| is the command's standard output and standard error joined by a
// line break, trailing line breaks removed.
GitOperationDetection detectGitOperation(std::string_view command, std::string_view output);

// git, any "-c"/"-C" options with a value or "--name=value" options, then
// |subcommand| as a word, then |suffix| (a pattern, may be empty).
platform::Regex gitCommandPattern(std::string_view subcommand, std::string_view suffix);

// The first pull-request address of the web host in |output| (with owner/repo
// and URL), else a "Pull request #N" mention (number only), else none.
std::optional<protocol::GitPullRequestOperation> parseGitHubPRFromOutput(std::string_view output,
                                                                         std::string_view action);

// The first argument after "git <subcommand>" that is not an option; empty
// when a shell operator (& | ; > <) comes first or nothing follows.
std::string parseGitRefFromCommand(std::string_view command, std::string_view subcommand);

// A curl call that posts (-X POST, --request POST or -d) to a pulls,
// pull-requests or merge-requests API address.
bool isCurlPRCreateCommand(std::string_view command);

}  // namespace quarn::executor
