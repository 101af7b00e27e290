#pragma once
// The rule-matching helpers the shell sandbox shares with the permission
// rules (comment lines, leading assignments, the harmless wrappers, prefix
// and wildcard rules, whether a command runs git) live with those rules.

#include "tool/builtin/bash/safety/path_validation.h"
#include "tool/builtin/bash/safety/permissions.h"
