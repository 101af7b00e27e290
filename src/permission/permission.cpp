/*
 * Parses the words for behaviours and modes and converts rules, updates, reviews, requests and
 * decisions to and from JSON values. The ToMap functions mostly leave out empty members, and the
 * decoders read the same keys through structdecode::Fields, whose Finish reports whether the
 * reading succeeded. A decision's updates travel as an UpdatesRecord, which DecodeUpdateList
 * recognises and copies directly instead of parsing. Behaviours of updates are brought to their
 * canonical spelling on the way in.
 */
#include "quarn/permission/permission.h"

#include <memory>

#include "permission/updates_record.h"
#include "platform/text/text.h"
#include "protocol/structdecode/struct_decode.h"

namespace quarn::permission {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace {

void SetIfNotEmpty(Object& m, std::string_view key, const std::string& text) {
  if (!text.empty()) m.Set(key, Value(text));
}

List StringsList(const std::vector<std::string>& items) {
  List out = List::New(items.size());
  for (const std::string& s : items) out.Append(Value(s));
  return out;
}

List UpdateList(const std::vector<Update>& updates) {
  List out = List::New(updates.size());
  for (const Update& u : updates) out.Append(Value(ToMap(u)));
  return out;
}

// Ends a decoder: the field reads return no status of their own, so the value may be handed out
// only after Finish has succeeded.
template <class T>
platform::Result<T> Done(const structdecode::Fields& f, T value) {
  if (auto done = f.Finish(); !done) return std::unexpected(done.error());
  return value;
}

}  // namespace

// Ignores case and surrounding space but returns the known constant, so " ALLOW " gives "allow"
// and later code can compare exactly. A blank text is an error here; callers that allow blank must
// test for it first.
platform::Result<Behavior> ParseBehavior(std::string_view text) {
  std::string_view t = platform::TrimSpaceView(text);
  for (std::string_view known : {kBehaviorAllow, kBehaviorDeny, kBehaviorAsk}) {
    if (platform::EqualFold(t, known)) return Behavior(known);
  }
  return platform::Fail("permission: unknown permission behavior " + platform::Quote(text));
}

platform::Result<Mode> ParseMode(std::string_view text) {
  std::string_view t = platform::TrimSpaceView(text);
  if (t.empty()) return Mode(kModeDefault);
  // These modes must match exactly after trimming, whereas the two below also match in another
  // case. A miscased word from this group therefore ends in the error.
  for (std::string_view exact : {kModeDefault, kModeAcceptEdits, kModePlan, kModeAuto}) {
    if (t == exact) return Mode(exact);
  }
  for (std::string_view folded : {kModeBypassPermissions, kModeDontAsk}) {
    if (platform::EqualFold(t, folded)) return Mode(folded);
  }
  return platform::Fail("permission: unknown permission mode " + platform::Quote(t) + " (valid modes: " +
                        std::string(kHostModeNames) + ")");
}

// A blank behaviour means allow. Any other text has to parse, so an unknown word is an error and
// not a grant.
platform::Result<Behavior> RuleBehavior(const Update& update) {
  if (platform::IsBlank(update.Behavior)) return Behavior(kBehaviorAllow);
  return ParseBehavior(update.Behavior);
}

Decision Deny(std::string message, bool interrupt) {
  Decision d;
  d.Behavior = std::string(kBehaviorDeny);
  d.Message = std::move(message);
  d.Interrupt = interrupt;
  return d;
}

// ---- Wire forms ---------------------------------------------------------------

Object ToMap(const RuleValue& rule) {
  Object m = Object::New(2);
  m.Set("toolName", Value(rule.ToolName));
  SetIfNotEmpty(m, "ruleContent", rule.RuleContent);
  return m;
}

// The type is written even when empty; the other five members appear only when they hold
// something.
Object ToMap(const Update& update) {
  Object m = Object::New(6);
  m.Set("type", Value(update.Type));
  if (!update.Rules.empty()) {
    List rules = List::New(update.Rules.size());
    for (const RuleValue& r : update.Rules) rules.Append(Value(ToMap(r)));
    m.Set("rules", Value(std::move(rules)));
  }
  SetIfNotEmpty(m, "behavior", update.Behavior);
  SetIfNotEmpty(m, "mode", update.Mode);
  if (!update.Directories.empty()) m.Set("directories", Value(StringsList(update.Directories)));
  SetIfNotEmpty(m, "destination", update.Destination);
  return m;
}

// All four members are written, empty ones included, unlike in the other wire forms here.
Object ToMap(const Review& review) {
  return Object{{"status", Value(review.Status)},
                {"risk", Value(review.Risk)},
                {"authorization", Value(review.Authorization)},
                {"rationale", Value(review.Rationale)}};
}

// Only tool_name is unconditional, and a false requires_human is left out, so readers must take a
// missing member as false or empty. The input is cloned so that the result does not hold the
// request's own map.
Object ToMap(const Request& r) {
  Object m = Object::New(13);
  if (r.RequiresHuman) m.Set("requires_human", Value(true));
  if (r.Review) m.Set("review", Value(ToMap(*r.Review)));
  m.Set("tool_name", Value(r.ToolName));
  if (!r.Input.empty()) m.Set("input", Value(jsonvalue::CloneMap(r.Input)));
  if (!r.PermissionSuggestions.empty()) {
    m.Set("permission_suggestions", Value(UpdateList(r.PermissionSuggestions)));
  }
  SetIfNotEmpty(m, "blocked_path", r.BlockedPath);
  SetIfNotEmpty(m, "decision_reason", r.DecisionReason);
  SetIfNotEmpty(m, "title", r.Title);
  SetIfNotEmpty(m, "display_name", r.DisplayName);
  SetIfNotEmpty(m, "description", r.Description);
  SetIfNotEmpty(m, "destructive_warning", r.DestructiveWarning);
  SetIfNotEmpty(m, "tool_use_id", r.ToolUseID);
  SetIfNotEmpty(m, "agent_id", r.AgentID);
  return m;
}

Object ToMap(const Decision& d) {
  Object m = Object::New(8);
  m.Set("behavior", Value(d.Behavior));
  SetIfNotEmpty(m, "message", d.Message);
  SetIfNotEmpty(m, "errorCode", d.ErrorCode);
  SetIfNotEmpty(m, "acceptFeedback", d.AcceptFeedback);
  if (!d.ContentBlocks.empty()) {
    std::vector<Object> blocks;
    blocks.reserve(d.ContentBlocks.size());
    for (const Object& b : d.ContentBlocks) blocks.push_back(jsonvalue::CloneMap(b));
    m.Set("contentBlocks", Value::ObjectListOf(std::move(blocks)));
  }
  if (d.Interrupt) m.Set("interrupt", Value(true));
  // Tests for presence, not emptiness: an updated input that is present but has no members is
  // still written, while a request's empty input is dropped.
  if (d.UpdatedInput.IsPresent()) m.Set("updatedInput", Value(jsonvalue::CloneMap(d.UpdatedInput)));
  // Stored as a typed record rather than a JSON list, so DecodeUpdateList can take the updates
  // back without parsing them.
  if (!d.UpdatedPermissions.empty()) m.Set("updatedPermissions", UpdatesValue(d.UpdatedPermissions));
  return m;
}

// Both views are built on demand by UpdateList, so the encoded record and its elements have the
// same shape as a plain list of updates.
platform::Result<Value> UpdatesRecord::ToJSON() const { return Value(UpdateList(updates_)); }
std::optional<std::vector<Value>> UpdatesRecord::Elements() const {
  const jsonvalue::List list = UpdateList(updates_);
  return std::vector<Value>(list.begin(), list.end());
}

// The record is shared as const and owns its updates, so later changes to the caller's vector do
// not reach it.
Value UpdatesValue(std::vector<Update> updates) {
  return Value::RecordOf(std::make_shared<const UpdatesRecord>(std::move(updates)));
}

// ---- Decoders ---------------------------------------------------------------

platform::Result<RuleValue> DecodeRuleValue(const Value& v) {
  structdecode::Fields f(v, "RuleValue");
  RuleValue r;
  f.String("toolName", r.ToolName);
  f.String("ruleContent", r.RuleContent);
  return Done(f, std::move(r));
}

namespace {

// A blank behaviour stays blank (the rule-update default); any other is
// stored in its canonical spelling or refused.
platform::Result<void> canonicalizeBehavior(Update& u) {
  if (platform::IsBlank(u.Behavior)) {
    // A text of spaces becomes truly empty, so ToMap leaves the member out and RuleBehavior still
    // reads it as allow.
    u.Behavior.clear();
    return {};
  }
  auto behavior = ParseBehavior(u.Behavior);
  if (!behavior) return std::unexpected(behavior.error());
  u.Behavior = std::move(*behavior);
  return {};
}

}  // namespace

platform::Result<Update> DecodeUpdate(const Value& v) {
  structdecode::Fields f(v, "Update");
  Update u;
  f.String("type", u.Type);
  f.RecordList("rules", u.Rules, DecodeRuleValue);
  f.String("behavior", u.Behavior);
  f.String("mode", u.Mode);
  f.StringList("directories", u.Directories);
  f.String("destination", u.Destination);
  // The shape of the fields is checked first, so a malformed update is reported as such before its
  // behaviour is looked at.
  if (auto done = f.Finish(); !done) return std::unexpected(done.error());
  if (auto ok = canonicalizeBehavior(u); !ok) return std::unexpected(ok.error());
  return u;
}

platform::Result<std::vector<Update>> DecodeUpdateList(const Value& v) {
  // A value that is no record gives a null pointer, on which dynamic_cast yields null, and it is
  // then read as a list below.
  if (const auto* record = dynamic_cast<const UpdatesRecord*>(v.AsRecord())) {
    std::vector<Update> out = record->updates();
    // The updates in a record may have been built in code and never passed DecodeUpdate, so their
    // behaviours are checked here too. The copy is what changes, and one unknown behaviour refuses
    // the whole list.
    for (Update& u : out) {
      if (auto ok = canonicalizeBehavior(u); !ok) return std::unexpected(ok.error());
    }
    return out;
  }
  return structdecode::ReadRecordList<Update>(v, DecodeUpdate);
}

platform::Result<Review> DecodeReview(const Value& v) {
  structdecode::Fields f(v, "Review");
  Review r;
  f.String("status", r.Status);
  f.String("risk", r.Risk);
  f.String("authorization", r.Authorization);
  f.String("rationale", r.Rationale);
  return Done(f, std::move(r));
}

platform::Result<Request> DecodeRequest(const Value& v) {
  structdecode::Fields f(v, "Request");
  Request r;
  f.Bool("requires_human", r.RequiresHuman);
  f.Record("review", r.Review, DecodeReview);
  f.String("tool_name", r.ToolName);
  f.Object("input", r.Input);
  // Each suggestion goes through DecodeUpdate, so an unknown behaviour in one of them is an error
  // of the reading.
  f.RecordList("permission_suggestions", r.PermissionSuggestions, DecodeUpdate);
  f.String("blocked_path", r.BlockedPath);
  f.String("decision_reason", r.DecisionReason);
  f.String("title", r.Title);
  f.String("display_name", r.DisplayName);
  f.String("description", r.Description);
  f.String("destructive_warning", r.DestructiveWarning);
  f.String("tool_use_id", r.ToolUseID);
  f.String("agent_id", r.AgentID);
  return Done(f, std::move(r));
}

// The decision's own behaviour is stored as written, without ParseBehavior; only the behaviours
// inside updatedPermissions are brought to canonical spelling, through DecodeUpdate.
platform::Result<Decision> DecodeDecision(const Value& v) {
  structdecode::Fields f(v, "Decision");
  Decision d;
  f.String("behavior", d.Behavior);
  f.String("message", d.Message);
  f.String("errorCode", d.ErrorCode);
  f.String("acceptFeedback", d.AcceptFeedback);
  f.RecordList("contentBlocks", d.ContentBlocks,
               [](const Value& block) { return structdecode::ReadObject(block, "Decision.contentBlocks"); });
  f.Bool("interrupt", d.Interrupt);
  f.Object("updatedInput", d.UpdatedInput);
  f.RecordList("updatedPermissions", d.UpdatedPermissions, DecodeUpdate);
  return Done(f, std::move(d));
}

}  // namespace quarn::permission
