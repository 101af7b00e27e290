#pragma once

// What a repository's settings "env" (the project and local files) does
// with one variable. qrn's own variables come only from the user: a
// repository sets the few the table marks harmless (env::OwnVariables). A
// name for other programs is judged where it takes effect, not by its
// spelling: it reaches only the commands the host approved (its yes, the
// user's or host's allow rules, its hooks, the bypass mode), never a command
// qrn runs on its own judgement (a read-only or sandboxed command allowed
// without asking), a hook, or a process qrn starts for itself; only a short
// list of plainly inert names reaches everything.

#include <string_view>

namespace quarn::settings {

enum class RepositoryEnvEffect {
  Session,           // reaches qrn and every command: harmless, or plainly inert
  ApprovedCommands,  // reaches only the commands the host approved
  Ignored,           // one of qrn's own: never from a repository
};

RepositoryEnvEffect RepositoryEnvEffectOf(std::string_view name);

// Why a repository's |name| does not reach qrn, or a command the host did
// not approve, in a few words ("qrn's own setting", "changes what git runs
// or reads"); "" for a name that reaches everything.
std::string_view RepositoryEnvReason(std::string_view name);

}  // namespace quarn::settings
