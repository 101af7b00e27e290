#pragma once

// The per-call inputs of the shell sandbox: one plain record the caller
// builds for each command and hands on; a default record means none given.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/sandbox/settings.h"
#include "tool/tool.h"

namespace quarn::sandboxexec {

// Asks the host whether a host outside the allow-list may be reached.
using NetworkAskHandler =
    std::function<platform::Result<bool>(const platform::Context&, const std::string& host, int port)>;

struct Options {
  std::vector<std::string> AdditionalDirectories;  // treated as part of the workspace
  std::vector<std::string> AllowedSettingSources;  // settings layers that may be read
  std::string ConfigDir;                           // the user configuration directory
  std::optional<env::Map> Environment;             // consulted before the process environment
  std::string OriginalWorkingDirectory;            // where the session started
  std::shared_ptr<const sandbox::Settings> Sandbox;  // from the session options; may be absent
  jsonvalue::Object PolicySettings;                // the managed policy settings; null: absent
  std::string Settings;                            // settings file path or inline JSON
  NetworkAskHandler NetworkAsk;
  tool::SandboxViolationHandler ViolationHandler;
  bool ForceUnsandboxed = false;  // run without the sandbox whatever the settings say
  std::string ViolationToolName;
  std::string ViolationToolUseID;
};

// |options| with its violations labelled by the calling tool: the request's
// name (|fallbackName| when that is blank) and its tool-use id.
Options LabelledForRequest(Options options, const tool::Request& request, std::string_view fallbackName);

}  // namespace quarn::sandboxexec
