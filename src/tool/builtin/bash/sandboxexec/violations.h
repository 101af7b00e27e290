#pragma once

// What the sandbox refused, read from a finished command's output (and from
// its network runtime's refusals): violation events, the process-wide store
// of the newest 100, the workspace log .quarn/sandbox-violations.jsonl, the
// host's handler and the texts the shell tools add to their results.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/events.h"
#include "tool/builtin/bash/sandboxexec/execution.h"
#include "tool/builtin/bash/sandboxexec/runtime_config.h"
#include "tool/tool.h"

namespace quarn::sandboxexec {

inline constexpr std::string_view kSandboxViolationLog = ".quarn/sandbox-violations.jsonl";
inline constexpr size_t kSandboxViolationStoreLimit = 100;

using ViolationEvent = protocol::SandboxViolationEvent;

struct ViolationOptions {
  tool::SandboxViolationHandler Handler;
  std::optional<jsonvalue::Value> Ignore;  // the "ignoreViolations" settings value
  bool Sandboxed = false;
  std::vector<std::string> Warnings;
  bool LookupStored = false;
  SandboxNetworkRefusals NetworkRefusals;
};

ViolationOptions ViolationOptionsForExecution(const ShellExecution& plan, const tool::SandboxViolationHandler& handler);

struct ProcessedViolations {
  std::vector<ViolationEvent> Events;
  std::string Annotation;
  std::string LogPath;  // empty when nothing was written
};

// The whole road for one finished command; a log error is dropped.
ProcessedViolations ProcessViolationOutput(const platform::Context& ctx, std::string_view command,
                                          std::string_view workingDirectory, std::string_view output,
                                          const tool::Request& request, const ViolationOptions& options);

// The phrases found in the output, then one event per target the network
// runtime refused; only IgnoreViolations and NetworkRefusals of |config| are
// read.
std::vector<ViolationEvent> ViolationEvents(std::string_view command, std::string_view output, bool sandboxed,
                                            std::string_view workingDirectory, const RuntimeConfig& config,
                                            const tool::Request& request, platform::Time now);
std::vector<ViolationEvent> StoredViolationsForRequest(std::string_view command, std::string_view workingDirectory,
                                                       const tool::Request& request);
std::vector<ViolationEvent> MergeViolationEvents(std::span<const ViolationEvent> first,
                                                 std::span<const ViolationEvent> second);
std::vector<ViolationEvent> NovelViolationEvents(std::span<const ViolationEvent> candidates,
                                                 std::span<const ViolationEvent> known);
// Appends one line per event; the path of the log, and the error of a
// failed open or write (lines written before it stay).
std::pair<std::string, std::optional<platform::Error>> PersistViolations(std::string_view workingDirectory,
                                                                         std::span<const ViolationEvent> events);
// Stores the events that are not ignored, then calls the handler per event.
void NotifyViolations(const platform::Context& ctx, const tool::SandboxViolationHandler& handler,
                      std::span<const ViolationEvent> events);
jsonvalue::List ViolationPayloads(std::span<const ViolationEvent> events);
std::string ViolationAnnotation(std::span<const ViolationEvent> events);
std::string FailureAnnotationFromEvents(std::string_view command, std::span<const ViolationEvent> events,
                                        const RuntimeConfig& config);

// The failed result of a command the network preflight refused before it
// ran: |host| and |reason| are the refusal's, |config| the configuration it
// was judged by. One "network" event (unless ignored), stored, logged and
// reported; exit code 1.
tool::Result BuildNetworkPreflightResult(const platform::Context& ctx, std::string_view command,
                                         std::string_view workingDirectory, std::string_view host,
                                         std::string_view reason, const RuntimeConfig& config,
                                         const tool::SandboxViolationHandler& handler, const tool::Request& request);

}  // namespace quarn::sandboxexec
