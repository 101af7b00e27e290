#pragma once

// The public vocabulary of tool permissions: modes, behaviours, the request
// that asks whether a tool may run, the decision that answers it, the updates
// that change the rule set and the automatic review's verdict.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::platform {
class Context;
}

namespace quarn::permission {

// String-valued types. Every subsystem compares these exact spellings.
using Mode = std::string;
using Behavior = std::string;
using UpdateDestination = std::string;
using ErrorCode = std::string;  // free machine-readable code chosen by whoever denies

inline constexpr std::string_view kModeDefault = "default";
inline constexpr std::string_view kModeAcceptEdits = "acceptEdits";
inline constexpr std::string_view kModeBypassPermissions = "bypassPermissions";
inline constexpr std::string_view kModePlan = "plan";
inline constexpr std::string_view kModeDontAsk = "dontAsk";
inline constexpr std::string_view kModeAuto = "auto";
inline constexpr std::string_view kModeBubble = "bubble";

inline constexpr std::string_view kBehaviorAllow = "allow";
inline constexpr std::string_view kBehaviorDeny = "deny";
inline constexpr std::string_view kBehaviorAsk = "ask";

inline constexpr std::string_view kDestinationUserSettings = "userSettings";
inline constexpr std::string_view kDestinationProjectSettings = "projectSettings";
inline constexpr std::string_view kDestinationLocalSettings = "localSettings";
inline constexpr std::string_view kDestinationSession = "session";

inline constexpr std::string_view kUpdateAddRules = "addRules";
inline constexpr std::string_view kUpdateReplaceRules = "replaceRules";
inline constexpr std::string_view kUpdateRemoveRules = "removeRules";
inline constexpr std::string_view kUpdateSetMode = "setMode";
inline constexpr std::string_view kUpdateAddDirectories = "addDirectories";
inline constexpr std::string_view kUpdateRemoveDirectories = "removeDirectories";

// The canonical behaviour named by |text|, compared trimmed and without
// regard to case ("Deny", "deny " and "deny" are all "deny"). Any other word,
// and blank text, is an error: an unknown behaviour never becomes "allow".
platform::Result<Behavior> ParseBehavior(std::string_view text);

// The modes a host or the command line may ask for, as a message lists them.
inline constexpr std::string_view kHostModeNames = "default, acceptEdits, plan, bypassPermissions, dontAsk, auto";

// The mode named by |text| (trimmed; blank is "default"), in the spelling the
// runtime compares: "bypassPermissions" and "dontAsk" in any letter case, the
// others exactly. Any other word is an error naming the valid modes, so a
// typo never runs under a mode nobody chose.
platform::Result<Mode> ParseMode(std::string_view text);

// One permission rule in parts.
struct RuleValue {
  std::string ToolName;     // "toolName", always written
  std::string RuleContent;  // "ruleContent", omitted when empty; unescaped
};

// One change to the permission rules, directories or mode.
struct Update {
  std::string Type;                      // one of the six update types
  std::vector<RuleValue> Rules;          // rule updates
  std::string Behavior;                  // which rule list a rule update addresses
  std::string Mode;                      // "setMode"
  std::vector<std::string> Directories;  // directory updates
  std::string Destination;               // empty means "session" to the appliers
};

// The rule list a rule update addresses: the canonical behaviour of its
// Behavior, "allow" when that is blank, and an error for any other word.
platform::Result<Behavior> RuleBehavior(const Update& update);

// The verdict of the automatic permission review.
struct Review {
  std::string Status;         // "approved" or "needs_approval"
  std::string Risk;           // "low", "medium", "high" or "unknown"
  std::string Authorization;  // in the same level words
  std::string Rationale;
};

// One question whether a tool may run with a given input.
struct Request {
  bool RequiresHuman = false;
  std::optional<permission::Review> Review;
  std::string ToolName;
  jsonvalue::Object Input;  // null when absent
  std::vector<Update> PermissionSuggestions;
  std::string BlockedPath;
  std::string DecisionReason;
  std::string Title;
  std::string DisplayName;
  std::string Description;
  std::string DestructiveWarning;
  std::string ToolUseID;
  std::string AgentID;  // empty for the main agent
};

// The answer to a Request.
struct Decision {
  std::string Behavior;  // "allow" or "deny"
  std::string Message;   // shown to the model when denied
  std::string ErrorCode;
  std::string AcceptFeedback;
  std::vector<jsonvalue::Object> ContentBlocks;
  bool Interrupt = false;
  jsonvalue::Object UpdatedInput;  // null when absent; a present empty object is kept
  std::vector<Update> UpdatedPermissions;
  // An allow of the auto mode's reviewer, given without asking the host
  // (not on the wire).
  bool ByReviewer = false;
};

// Answers permission requests; the context carries cancellation.
using Handler = std::function<platform::Result<Decision>(const platform::Context&, const Request&)>;

// A decision with behaviour "deny", the message and interrupt flag, nothing else.
Decision Deny(std::string message, bool interrupt);

// Wire forms (objects; the JSON writer sorts keys).
jsonvalue::Object ToMap(const RuleValue& rule);
jsonvalue::Object ToMap(const Update& update);
jsonvalue::Object ToMap(const Review& review);
jsonvalue::Object ToMap(const Request& request);
jsonvalue::Object ToMap(const Decision& decision);

// A list of updates as one tree value: a record whose JSON form is the list of
// the updates' wire forms (the typed list stays recognisable to DecodeUpdates).
jsonvalue::Value UpdatesValue(std::vector<Update> updates);

// Decoders of the wire forms: keys matched exactly or else without regard to
// case, unknown keys ignored, a value of the wrong JSON type fails. An
// update's behaviour, when not blank, must be a known one and is returned in
// its canonical spelling.
platform::Result<RuleValue> DecodeRuleValue(const jsonvalue::Value& v);
platform::Result<Update> DecodeUpdate(const jsonvalue::Value& v);
platform::Result<std::vector<Update>> DecodeUpdateList(const jsonvalue::Value& v);
platform::Result<Review> DecodeReview(const jsonvalue::Value& v);
platform::Result<Request> DecodeRequest(const jsonvalue::Value& v);
platform::Result<Decision> DecodeDecision(const jsonvalue::Value& v);

}  // namespace quarn::permission
