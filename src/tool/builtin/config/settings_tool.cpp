/*
 * Reads or changes one setting of a fixed table in a JSON settings file. Run parses the input,
 * looks the name up, turns the row into a key path and picks the file. Without a value it reads
 * the file and returns what sits at that path; with one it normalizes the value first and then
 * writes it through UpdateSettingsFile. The table is built once and also feeds the tool's prompt
 * through settingsTable(). Refusals come back as error results inside a successful Result.
 */
#include "tool/builtin/config/settings_tool.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>

#include "config/config.h"
#include "config/settings/settings.h"
#include "config/settings/settings_file.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/codec.h"
#include "protocol/lenient/readers.h"
#include "tool/builtin/config/internal.h"

namespace quarn::configtool {

namespace {

using jsonvalue::Object;
using jsonvalue::Value;

constexpr std::string_view kSettingKey = "setting";
constexpr std::string_view kValueKey = "value";
constexpr std::string_view kBoolean = "boolean";
constexpr std::string_view kString = "string";

// Shows an unset model as "default" on a read; nothing is written to the file for it.
jsonvalue::Value formatModelOnRead(const Value& v) { return v.IsAbsent() ? Value("default") : v; }

// The type check is needed because the table's Type is enforced only for booleans: without it a
// model of 42 would be accepted.
std::string validateModelValue(const Value& v) {
  if (!v.IsString()) return "model must be a string.";
  if (v.AsString().empty()) return "model cannot be empty.";
  return "";
}

SettingConfig row(std::string_view type, std::string description, std::vector<std::string> options = {}) {
  SettingConfig c;
  c.Type = std::string(type);
  c.Description = std::move(description);
  c.Options = std::move(options);
  return c;
}

// The same rows twice: byName owns them and serves lookups, ordered keeps the order in which they
// were listed, which a sorted map loses. The views and pointers in ordered point into the nodes of
// byName, so byName must live as long and lose no row.
struct SettingsTable {
  std::map<std::string, SettingConfig, std::less<>> byName;
  std::vector<NamedSetting> ordered;
};

const SettingsTable& settingsRows() {
  // Built on the first call and shared from then on; C++ makes the initialization of a local
  // static thread-safe.
  static const SettingsTable t = [] {
    std::vector<std::pair<std::string, SettingConfig>> rows;
    rows.emplace_back("autoCompactEnabled", row(kBoolean, "Auto-compact when context is full"));
    rows.emplace_back("autoMemoryEnabled", row(kBoolean, "Enable auto-memory"));
    rows.emplace_back("autoMemoryMode", row(kString, "Auto-memory write mode", {"default", "daily_log"}));
    rows.emplace_back("autoMemoryExtractionEnabled", row(kBoolean, "Enable post-turn auto-memory extraction"));
    rows.emplace_back("autoDreamEnabled", row(kBoolean, "Enable background memory consolidation"));
    SettingConfig model = row(kString, "Override the default model");
    model.FormatOnRead = formatModelOnRead;
    model.Validate = validateModelValue;
    rows.emplace_back("model", std::move(model));
    // The model may make the default mode stricter, never looser: a mode
    // that approves calls without the user ("acceptEdits", "auto",
    // "bypassPermissions") would be written as the user's own choice.
    rows.emplace_back("permissions.defaultMode",
                      row(kString, "Default permission mode for tool usage", {"default", "plan", "dontAsk"}));
    SettingsTable out;
    for (auto& [name, config] : rows) out.byName.emplace(name, std::move(config));
    // A second pass over rows for their order. The configs were moved out by the first, so only
    // the names are still used and the pointers are taken from the map. Its nodes stay where they
    // are when the table is returned, even if it is moved.
    for (const auto& [name, config] : rows) {
      auto it = out.byName.find(name);
      out.ordered.push_back({it->first, &it->second});
    }
    return out;
  }();
  return t;
}

// The compact JSON text of a value (null when absent), else its plain text.
std::string jsonStringify(const Value& v) {
  auto text = jsonvalue::Encode(v);
  return text ? *text : lenient::ToolInputText(v);
}

tool::Result textResult(std::string text, Object structured, bool isError) {
  tool::Result r;
  r.Content.push_back(protocol::ResultContentBlock{.Text = std::move(text), .Type = "text"});
  r.IsError = isError;
  r.StructuredOutput = std::move(structured);
  return r;
}

// A failure; |operation| and |setting| are added when not empty.
tool::Result failure(const std::string& message, std::string_view operation = {}, std::string_view setting = {}) {
  // The bare message goes into the structured output; the text form below carries the "Error: "
  // prefix.
  Object out{{"success", Value(false)}, {"error", Value(message)}};
  if (!operation.empty()) out.Set("operation", Value(operation));
  if (!setting.empty()) out.Set(kSettingKey, Value(setting));
  return textResult("Error: " + message, std::move(out), true);
}

struct ParsedInput {
  std::string setting;
  std::optional<Value> value;  // present: a change
};

// Value tells a number kept as JSON text from a native integer or float; each of them counts.
bool isNumberValue(const Value& v) { return v.IsNumber() || v.IsNativeInt() || v.IsNativeFloat(); }

platform::Result<ParsedInput> parseInput(const Object& input) {
  // Unknown fields are refused first. A misspelled "valu" would otherwise be dropped and the
  // intended change answered as a read.
  for (const jsonvalue::Member& m : input.Members()) {
    if (m.key != kSettingKey && m.key != kValueKey) {
      return platform::Fail("unrecognized input field " + platform::Quote(m.key));
    }
  }
  const Value* setting = input.Find(kSettingKey);
  if (setting == nullptr) return platform::Fail(std::string("setting is required"));
  if (!setting->IsString()) return platform::Fail(std::string("setting must be a string"));
  ParsedInput out;
  out.setting = platform::TrimSpace(setting->AsString());
  if (out.setting.empty()) return platform::Fail(std::string("setting cannot be empty"));
  if (const Value* value = input.Find(kValueKey)) {
    // A list or an object is refused here, before the setting is even looked up.
    if (!value->IsString() && !value->IsBool() && !isNumberValue(*value)) {
      return platform::Fail(std::string("value must be a string, boolean, or number"));
    }
    out.value = *value;
  }
  return out;
}

// An explicit Path wins; otherwise the name is split at its dots, so "permissions.defaultMode"
// gives {"permissions", "defaultMode"} and "model" gives {"model"}. Empty parts are skipped.
std::vector<std::string> keyPath(std::string_view name, const SettingConfig& config) {
  if (!config.Path.empty()) return config.Path;
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    if (dot > start) out.emplace_back(name.substr(start, dot - start));
    // After the last part dot equals name.size(), so start moves one past it and the loop ends.
    start = dot + 1;
  }
  return out;
}

// A missing or blank file is an empty object; numbers keep their text.
platform::Result<Object> readSettings(const std::string& path) {
  auto content = platform::ReadRegularFile(path, config::kMaxSettingsFileBytes);
  if (!content) {
    // Only a file that does not exist counts as empty. Other read errors are passed on, so that a
    // file that could not be read is not mistaken for one without settings.
    if (platform::IsNotExist(content.error())) return Object::New();
    return platform::Fail(content.error().message());
  }
  if (platform::IsBlank(*content)) return Object::New();
  auto decoded = jsonvalue::DecodeStrict(*content);
  if (!decoded) return platform::Fail(fmt::format("Invalid JSON in {}: {}", path, decoded.error().message()));
  if (decoded->IsAbsent()) return platform::Fail(fmt::format("{} must contain a JSON object", path));
  if (!decoded->IsObject()) {
    return platform::Fail(fmt::format("Invalid JSON in {}: the settings are not a JSON object", path));
  }
  return decoded->AsObject();
}

// Walks down one key at a time and gives an absent Value as soon as a key is missing or a step is
// not an object. Nothing is reported as an error.
Value readValue(const Object& settings, const std::vector<std::string>& path) {
  Value current(settings);
  for (const std::string& key : path) {
    if (!current.IsObject()) return Value();
    const Value* next = current.Find(key);
    if (next == nullptr) return Value();
    current = *next;
  }
  return current;
}

// Sets |path| to |value|, making an object of every step that is missing
// or holds something else.
void writeValue(Object& settings, const std::vector<std::string>& path, size_t index, const Value& value) {
  // The path must hold at least one key and index must lie inside it; Run starts at 0.
  const std::string& key = path[index];
  if (index + 1 == path.size()) {
    settings.Set(key, value);
    return;
  }
  const Value& current = settings.Get(key);
  // An existing object is carried on, so its other keys survive: setting permissions.defaultMode
  // leaves the rest of "permissions" in place. If "permissions" held a string, a new object would
  // replace it.
  Object child = current.IsObject() ? current.AsObject() : Object::New();
  writeValue(child, path, index + 1, value);
  settings.Set(key, Value(std::move(child)));
}

std::string joinOptions(const std::vector<std::string>& options, std::string_view quote) {
  std::string out;
  for (size_t i = 0; i < options.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::string(quote) + options[i] + std::string(quote);
  }
  return out;
}

// Checks run in order: the boolean type, then the options, then the row's own Validate, which sees
// the converted value. The result is what gets stored.
platform::Result<Value> normalizeValue(std::string_view name, const SettingConfig& config, Value value) {
  if (config.Type == kBoolean) {
    // Models often send booleans as text, so " True " becomes true; "yes" and the number 1 are
    // refused.
    if (value.IsString()) {
      std::string word = platform::ToLower(platform::TrimSpace(value.AsString()));
      if (word == "true" || word == "false") value = Value(word == "true");
    }
    if (!value.IsBool()) return platform::Fail(std::string(name) + " requires true or false.");
  }
  if (!config.Options.empty()) {
    std::string text = lenient::ToolInputText(value);
    // An exact match, with no trimming or case folding here: "Plan" does not pass for "plan".
    if (std::find(config.Options.begin(), config.Options.end(), text) == config.Options.end()) {
      return platform::Fail(
          fmt::format("Invalid value {}. Options: {}", platform::Quote(text), joinOptions(config.Options, "")));
    }
  }
  if (config.Validate) {
    if (std::string bad = config.Validate(value); !bad.empty()) return platform::Fail(std::move(bad));
  }
  return value;
}

}  // namespace

const std::vector<NamedSetting>& settingsTable() { return settingsRows().ordered; }

std::string resolveSettingsPath(std::string_view configDir, std::string_view settingsSource) {
  std::string source = platform::TrimSpace(settingsSource);
  // Checked apart from the path test, since inline JSON such as {"a":"/b"} contains a slash and
  // would pass for a path.
  const bool inlineJSON = source.starts_with('{') || source.starts_with('[');
  const bool pathLike = source.ends_with(".json") || source.find('/') != std::string::npos ||
                        source.find('\\') != std::string::npos;
  // A source that is neither inline JSON nor path-like, for example a bare word, falls through to
  // the default file.
  if (!source.empty() && !inlineJSON && pathLike) return config::ExpandHome(source);
  return platform::Join(config::Resolve(configDir), settings::kSettingsFile);
}

platform::Result<tool::Result> Run(const platform::Context&, const std::string& configDir,
                                   const std::string& settingsSource, const tool::Request& request) {
  // Null input is treated as an empty object, so it ends in "setting is required".
  auto input = parseInput(request.Input.IsNull() ? Object::New() : request.Input);
  if (!input) return failure(input.error().message());
  const std::string& name = input->setting;
  const auto& rows = settingsRows().byName;
  auto found = rows.find(name);
  if (found == rows.end()) return failure("Unknown setting: " + platform::Quote(name), {}, name);
  const SettingConfig& config = found->second;
  const std::vector<std::string> path = keyPath(name, config);
  const std::string file = resolveSettingsPath(configDir, settingsSource);

  if (!input->value) {
    auto settings = readSettings(file);
    if (!settings) return failure(settings.error().message(), "get", name);
    Value value = readValue(*settings, path);
    // Only this branch formats. With no model in the file a read says "default", while a change
    // reports the absent value as previousValue.
    if (config.FormatOnRead) value = config.FormatOnRead(value);
    Object out{{"success", Value(true)}, {"operation", Value("get")}, {kSettingKey, Value(name)}, {kValueKey, value}};
    return textResult(fmt::format("{} = {}", name, jsonStringify(value)), std::move(out), false);
  }

  // Done before the file is touched, so a refused value leaves it unchanged.
  auto normalized = normalizeValue(name, config, *input->value);
  if (!normalized) return failure(normalized.error().message(), "set", name);
  Value previous;
  auto written = settings::UpdateSettingsFile(file, readSettings, [&](Object& settings) {
    // The previous value is read under the same lock as the write, so two
    // changes of one setting each report the value the other left.
    previous = readValue(settings, path);
    // Has to follow the read above, or previousValue would show the new value.
    writeValue(settings, path, 0, *normalized);
    return platform::Result<void>{};
  });
  if (!written) return failure(written.error().message(), "set", name);
  Object out{{"success", Value(true)},
             {"operation", Value("set")},
             {kSettingKey, Value(name)},
             {"previousValue", previous},
             {"newValue", *normalized}};
  // The value is shown as JSON, so a string keeps its quotes: Set permissions.defaultMode to
  // "plan".
  return textResult(fmt::format("Set {} to {}", name, jsonStringify(*normalized)), std::move(out), false);
}

}  // namespace quarn::configtool
