/*
 * Converts context usage and context management records to JSON objects and back. Each ToMap
 * overload has a decoder that reads the same keys, so a key must be changed on both sides. The
 * management records nest: a config holds a list of edit strategies, and a strategy may hold
 * rules, and both directions follow that nesting by calling the function for the inner type.
 * Decoders fill a local record through Fields and hand both to Finish, which gives the result or
 * the error.
 */
#include "quarn/protocol/context_usage.h"

#include "protocol/structdecode/record_map.h"

namespace quarn::protocol {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;
using namespace structdecode;

namespace {

// Leaves out zero, so 12.5 is written while 0.0 and -0.0 add no key. NaN compares unequal to zero
// and is therefore stored.
void PutFloat(Object& m, std::string_view key, double d) {
  if (d != 0) m.Set(key, Value(d));
}

}  // namespace

Object ToMap(const ContextUsageCategory& c) {
  Object m = Object::New(4);
  PutString(m, "name", c.Name);
  PutInt(m, "tokens", c.Tokens);
  PutString(m, "color", c.Color);
  PutBool(m, "isDeferred", c.IsDeferred);
  return m;
}

Object ToMap(const ContextUsageEntry& e) {
  Object m = Object::New(8);
  PutString(m, "name", e.Name);
  PutString(m, "path", e.Path);
  PutString(m, "type", e.Type);
  PutString(m, "serverName", e.ServerName);
  PutBool(m, "isLoaded", e.IsLoaded);
  PutString(m, "agentType", e.AgentType);
  PutString(m, "source", e.Source);
  PutInt(m, "tokens", e.Tokens);
  return m;
}

Object ToMap(const ContextUsageGridCell& c) {
  Object m = Object::New(6);
  PutString(m, "color", c.Color);
  PutBool(m, "isFilled", c.IsFilled);
  PutString(m, "categoryName", c.CategoryName);
  PutInt(m, "tokens", c.Tokens);
  // An empty cell with 0 percent has no percentage key, so a reader must take a missing key as
  // zero.
  PutFloat(m, "percentage", c.Percentage);
  PutFloat(m, "squareFullness", c.SquareFullness);
  return m;
}

Object ToMap(const ContextUsageSlashCommands& s) {
  Object m = Object::New(3);
  PutInt(m, "totalCommands", s.TotalCommands);
  PutInt(m, "includedCommands", s.IncludedCommands);
  PutInt(m, "tokens", s.Tokens);
  return m;
}

// Both keys are set whatever they hold, so a rule with value 0 still shows its 0. The cast picks
// one integer type for the Value constructor.
Object ToMap(const ContextManagementRule& r) {
  return Object{{"type", Value(r.Type)}, {"value", Value(static_cast<long long>(r.Value))}};
}

Object ToMap(const ContextEditStrategy& s) {
  Object m = Object::New(6);
  // Set directly, so the type key is there even when the string is empty.
  m.Set("type", Value(s.Type));
  if (s.Trigger) m.Set("trigger", Value(ToMap(*s.Trigger)));
  // May hold any kind of JSON value, so presence is tested rather than truth: a stored false or 0
  // is still written.
  if (s.Keep.IsPresent()) m.Set("keep", jsonvalue::CloneValuePreserveTypedSlices(s.Keep));
  if (s.ClearToolInputs.IsPresent()) {
    m.Set("clear_tool_inputs", jsonvalue::CloneValuePreserveTypedSlices(s.ClearToolInputs));
  }
  PutStrings(m, "exclude_tools", s.ExcludeTools);
  if (s.ClearAtLeast) m.Set("clear_at_least", Value(ToMap(*s.ClearAtLeast)));
  return m;
}

// A config without edits becomes an empty object, not one with an empty list.
Object ToMap(const ContextManagementConfig& c) {
  Object m = Object::New(1);
  if (!c.Edits.empty()) {
    List edits = List::New(c.Edits.size());
    for (const ContextEditStrategy& e : c.Edits) edits.Append(Value(ToMap(e)));
    m.Set("edits", Value(std::move(edits)));
  }
  return m;
}

platform::Result<ContextUsageCategory> DecodeContextUsageCategory(const Value& v) {
  Fields f(v, "ContextUsageCategory");
  ContextUsageCategory c;
  f.String("name", c.Name);
  f.Int("tokens", c.Tokens);
  f.String("color", c.Color);
  f.Bool("isDeferred", c.IsDeferred);
  // Must come last, since it takes the reader's state together with the filled record.
  return Finish(f, std::move(c));
}

platform::Result<ContextUsageEntry> DecodeContextUsageEntry(const Value& v) {
  Fields f(v, "ContextUsageEntry");
  ContextUsageEntry e;
  f.String("name", e.Name);
  f.String("path", e.Path);
  f.String("type", e.Type);
  f.String("serverName", e.ServerName);
  f.Bool("isLoaded", e.IsLoaded);
  f.String("agentType", e.AgentType);
  f.String("source", e.Source);
  f.Int("tokens", e.Tokens);
  return Finish(f, std::move(e));
}

platform::Result<ContextUsageGridCell> DecodeContextUsageGridCell(const Value& v) {
  Fields f(v, "ContextUsageGridCell");
  ContextUsageGridCell c;
  f.String("color", c.Color);
  f.Bool("isFilled", c.IsFilled);
  f.String("categoryName", c.CategoryName);
  f.Int("tokens", c.Tokens);
  f.Float("percentage", c.Percentage);
  f.Float("squareFullness", c.SquareFullness);
  // The record is moved into the result, so c is not to be used after this call.
  return Finish(f, std::move(c));
}

platform::Result<ContextUsageSlashCommands> DecodeContextUsageSlashCommands(const Value& v) {
  Fields f(v, "ContextUsageSlashCommands");
  ContextUsageSlashCommands s;
  f.Int("totalCommands", s.TotalCommands);
  f.Int("includedCommands", s.IncludedCommands);
  f.Int("tokens", s.Tokens);
  return Finish(f, std::move(s));
}

platform::Result<ContextManagementRule> DecodeContextManagementRule(const Value& v) {
  Fields f(v, "ContextManagementRule");
  ContextManagementRule r;
  f.String("type", r.Type);
  f.Int("value", r.Value);
  return Finish(f, std::move(r));
}

platform::Result<ContextEditStrategy> DecodeContextEditStrategy(const Value& v) {
  Fields f(v, "ContextEditStrategy");
  ContextEditStrategy s;
  f.String("type", s.Type);
  // The rule decoder is passed in for the nested object. It serves clear_at_least as well, so a
  // change to the rule's shape affects both fields.
  f.Record("trigger", s.Trigger, DecodeContextManagementRule);
  f.Any("keep", s.Keep);
  f.Any("clear_tool_inputs", s.ClearToolInputs);
  f.StringList("exclude_tools", s.ExcludeTools);
  f.Record("clear_at_least", s.ClearAtLeast, DecodeContextManagementRule);
  return Finish(f, std::move(s));
}

platform::Result<ContextManagementConfig> DecodeContextManagementConfig(const Value& v) {
  Fields f(v, "ContextManagementConfig");
  ContextManagementConfig c;
  // Each list element goes through the strategy decoder, which in turn decodes its rules, so this
  // one call covers the whole nested tree.
  f.RecordList("edits", c.Edits, DecodeContextEditStrategy);
  return Finish(f, std::move(c));
}

}  // namespace quarn::protocol
