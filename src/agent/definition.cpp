/*
 * Copies agent definitions and encodes them as keyed objects. EncodeDefinitions stores the ToMap
 * result of each definition under its name. Clone and ToMap both copy the server list and the
 * effort value deeply, so a change to a result's trees does not reach the source definition.
 */
#include "quarn/agent/definition.h"

#include "protocol/structdecode/record_map.h"

namespace quarn::agent {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;
using structdecode::PutString;
using structdecode::PutStrings;

namespace {

List CopyServers(const List& servers) {
  if (servers.empty()) return List();
  List out = List::New(servers.size());
  for (const Value& v : servers) out.Append(jsonvalue::CloneValuePreserveTypedSlices(v));
  return out;
}

}  // namespace

Definition Definition::Clone() const {
  Definition d = *this;
  // The string lists are value copies already; the tree values are copied
  // deeply, an empty server list becoming absent.
  d.MCPServers = CopyServers(MCPServers);
  d.Effort = jsonvalue::CloneValuePreserveTypedSlices(Effort);
  return d;
}

Object ToMap(const Definition& d) {
  Object m = Object::New(16);
  // Description and prompt are written even when empty.
  m.Set("description", Value(d.Description));
  m.Set("prompt", Value(d.Prompt));
  PutStrings(m, "tools", d.Tools);
  PutStrings(m, "disallowedTools", d.DisallowedTools);
  PutString(m, "model", d.Model);
  // The test comes first because CopyServers turns an empty list into a null one, which would
  // otherwise be stored under the key.
  if (!d.MCPServers.empty()) m.Set("mcpServers", Value(CopyServers(d.MCPServers)));
  PutStrings(m, "requiredMcpServers", d.RequiredMCPServers);
  PutString(m, "criticalSystemReminder_EXPERIMENTAL", d.CriticalSystemReminderExperimental);
  PutStrings(m, "skills", d.Skills);
  PutString(m, "initialPrompt", d.InitialPrompt);
  // Zero or a negative count leaves the key out.
  if (d.MaxTurns > 0) m.Set("maxTurns", Value(static_cast<long long>(d.MaxTurns)));
  // This tests whether a value is set, so an explicit false is still written.
  if (d.Background) m.Set("background", Value(*d.Background));
  PutString(m, "isolation", d.Isolation);
  if (d.Effort.IsPresent()) m.Set("effort", jsonvalue::CloneValuePreserveTypedSlices(d.Effort));
  PutString(m, "permissionMode", d.PermissionMode);
  return m;
}

Object EncodeDefinitions(const Definitions& definitions) {
  // No definitions give a null object, not an empty one.
  if (definitions.empty()) return Object();
  Object m = Object::New(definitions.size());
  for (const auto& [name, d] : definitions) m.Set(name, Value(ToMap(d)));
  return m;
}

}  // namespace quarn::agent
