/*
 * Turns the value a host sends for its subagents into agent definitions. decodeAgentDefinitions
 * walks the entries of the outer object and hands each definition object that is not empty to
 * decodeOne, which reads the fields through small helpers for texts and lists. No step reports an
 * error: what cannot be used is dropped or left at a default.
 */
#include "cmd/qrn/agents.h"

#include <utility>

#include "cmd/qrn/server.h"
#include "protocol/lenient/readers.h"

namespace quarn::qrn {

using jsonvalue::Object;
using jsonvalue::Value;

namespace {

std::vector<std::string> listOf(const Object& def, std::string_view key) {
  return stringSlice({&def.Get(key)}).value_or(std::vector<std::string>{});
}

std::string textOf(const Object& def, std::string_view key) { return jsonvalue::TrimmedStringValue(def.Get(key)); }

agent::Definition decodeOne(const Object& def) {
  agent::Definition d;
  d.Description = textOf(def, "description");
  d.Tools = listOf(def, "tools");
  d.DisallowedTools = listOf(def, "disallowedTools");
  d.Prompt = textOf(def, "prompt");
  d.Model = textOf(def, "model");
  // Names and inline server objects alike, as the host wrote them.
  if (const Value& servers = def.Get("mcpServers"); servers.IsList() || servers.IsStringList() || servers.IsObjectList()) {
    d.MCPServers = jsonvalue::CloneAnySlice(jsonvalue::SliceValue(servers));
    // A list that was given stays a list, even if its copy is null, so it can be told from servers
    // that were not given.
    if (d.MCPServers.IsNull()) d.MCPServers = jsonvalue::List::New();
  }
  d.RequiredMCPServers = listOf(def, "requiredMcpServers");
  d.CriticalSystemReminderExperimental = textOf(def, "criticalSystemReminder_EXPERIMENTAL");
  d.Skills = listOf(def, "skills");
  d.InitialPrompt = textOf(def, "initialPrompt");
  d.MaxTurns = jsonvalue::IntValueLenient(def.Get("maxTurns"));
  d.Background = lenient::HostFlag({&def.Get("background")});
  d.Isolation = textOf(def, "isolation");
  d.Effort = jsonvalue::CloneValue(def.Get("effort"));
  d.PermissionMode = textOf(def, "permissionMode");
  return d;
}

}  // namespace

agent::Definitions decodeAgentDefinitions(const Value& agents) {
  agent::Definitions out;
  const Object entries = jsonvalue::FirstMapValue(agents);
  for (const jsonvalue::Member& m : entries) {
    const Object def = jsonvalue::FirstMapValue(m.value);
    if (def.empty()) continue;
    // If a name occurs twice, the later definition wins.
    out.insert_or_assign(std::string(m.key), decodeOne(def));
  }
  return out;
}

}  // namespace quarn::qrn
