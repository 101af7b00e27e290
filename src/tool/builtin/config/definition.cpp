/*
 * Builds what the model sees of the Config tool: its prompt text, its input schema and its flags.
 * Prompt() turns the rows of settingsTable() into a bulleted list between two fixed blocks of
 * text, so a new row in the table shows up without a change here. Definition() puts the pieces
 * together but sets no handler.
 */
#include "tool/builtin/config/definition.h"

#include "tool/builtin/config/internal.h"
#include "tool/builtin/config/settings_tool.h"
#include "tool/schema.h"

namespace quarn::configtool {

namespace {

// "- name: options - description", one line per row of the table.
std::string settingLine(const NamedSetting& s) {
  std::string line = "- " + std::string(s.Name);
  // Options win over the type: autoMemoryMode gives `- autoMemoryMode: "default", "daily_log" -
  // Auto-memory write mode`, while autoCompactEnabled, which has none, gives `: true/false`. A
  // string setting without options, such as model, gets no hint between its name and its
  // description.
  if (!s.Config->Options.empty()) {
    line += ": ";
    for (size_t i = 0; i < s.Config->Options.size(); ++i) {
      if (i > 0) line += ", ";
      line += "\"" + s.Config->Options[i] + "\"";
    }
  } else if (s.Config->Type == "boolean") {
    line += ": true/false";
  }
  return line + " - " + s.Config->Description;
}

}  // namespace

std::string Prompt() {
  std::string p =
      "Get or set Quarn Agent SDK configuration settings.\n\n"
      "Use this tool when the user asks to change a configuration setting, asks about the current "
      "settings, or when changing a setting would help them.\n\n"
      "## Usage\n"
      "- Get the current value: omit the \"value\" parameter\n"
      "- Set a new value: include the \"value\" parameter\n\n"
      "## Configurable settings list\n"
      "The following settings are stored in the selected settings.json file and take effect the next "
      "time the runtime loads its settings:\n\n";
  for (const NamedSetting& s : settingsTable()) p += settingLine(s) + "\n";
  p +=
      "\n## Examples\n"
      "- Enable auto-compact: {\"setting\": \"autoCompactEnabled\", \"value\": true}\n"
      "- Enable auto-memory: {\"setting\": \"autoMemoryEnabled\", \"value\": true}\n"
      "- Change the model: {\"setting\": \"model\", \"value\": \"zadivo-mezzo-4-6\"}\n"
      "- Switch the default permission mode to plan: {\"setting\": \"permissions.defaultMode\", \"value\": "
      "\"plan\"}\n";
  return p;
}

tool::JSONSchema InputSchema() {
  // The same three kinds parseInput accepts for a value; a kind added in one place has to be added
  // in the other.
  tool::JSONArray kinds = tool::Array({tool::Object({{"type", "string"}}), tool::Object({{"type", "boolean"}}),
                                       tool::Object({{"type", "number"}})});
  tool::JSONObject properties = tool::Object({
      {"setting",
       tool::Prop{.Description = "The runtime setting key (e.g., \"model\", \"autoMemoryEnabled\", "
                                 "\"permissions.defaultMode\")",
                  .Type = "string"}},
      {"value", tool::Object({{"description", "The new value. Omit to get current value."},
                              {"anyOf", std::move(kinds)}})},
  });
  return tool::NewJSONSchema({
      {"$schema", std::string(tool::kJSONSchemaDraft)},
      {"type", "object"},
      {"properties", std::move(properties)},
      {"required", tool::Array({"setting"})},
      {"additionalProperties", false},
  });
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "Config";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = Prompt();
  // The function itself is stored, not a schema built here.
  d.ModelInputSchema = InputSchema;
  d.ConcurrencySafe = true;
  d.RequiresPermission = true;
  d.Deferred = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "get or set Quarn runtime settings (model, memory, permissions)");
  return d;
}

}  // namespace quarn::configtool
