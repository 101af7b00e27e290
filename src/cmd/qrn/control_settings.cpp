#include "cmd/qrn/control_settings.h"

#include <algorithm>
#include <utility>

#include "cmd/qrn/cli.h"
#include "config/settings/settings.h"
#include "platform/file/file.h"
#include "platform/text/text.h"

namespace quarn::qrn {

using jsonvalue::Object;
using jsonvalue::Value;

namespace {

constexpr size_t kMaxSettingsOptionFileBytes = 16 << 20;

}  // namespace

Object decodeSettingsObject(std::string_view bytes) {
  auto value = jsonvalue::DecodeFirst(bytes);
  if (!value || !value->IsObject()) return Object();
  return value->AsObject();
}

Object settingsObjectFromOption(std::string_view settings) {
  const std::string_view text = platform::TrimSpaceView(settings);
  if (text.empty()) return Object();
  if (text.front() == '{') return decodeSettingsObject(text);
  // Read again on every request: a pipe or a device would block the control
  // worker or never end, and a huge file would fill the memory, so only
  // regular files of a bounded size count, as for the settings layers.
  auto content = platform::ReadRegularFile(expandPath(text), kMaxSettingsOptionFileBytes);
  if (!content) return Object();
  return decodeSettingsObject(*content);
}

Object mergeSettings(const Object& base, const Object& overlay) {
  if (base.empty() && overlay.empty()) return Object();
  Object out = base.empty() ? Object::New(overlay.size()) : jsonvalue::CloneMap(base);
  if (out.IsNull()) out = Object::New(overlay.size());
  for (const jsonvalue::Member& m : overlay) out.Set(m.key, jsonvalue::CloneValue(m.value));
  return out;
}

namespace {

bool knownEffort(std::string_view effort) {
  return effort == "low" || effort == "medium" || effort == "high" || effort == "max";
}

}  // namespace

Object settingsSnapshot(const client::Options& options, const Object& flagSettings,
                        const std::vector<std::pair<std::string, Object>>& fileSources, const Object* flagFile) {
  const Object merged =
      mergeSettings(flagFile != nullptr ? *flagFile : settingsObjectFromOption(options.Settings), flagSettings);

  Object effective = Object::New();
  jsonvalue::List sources = jsonvalue::List::New();
  for (const auto& [name, values] : fileSources) {
    sources.Append(Object{{"source", Value(name)}, {"settings", Value(jsonvalue::CloneMap(values))}});
  }
  if (!merged.empty()) {
    for (const jsonvalue::Member& m : merged) effective.Set(m.key, jsonvalue::CloneValue(m.value));
    sources.Append(Object{{"source", Value("flagSettings")}, {"settings", Value(jsonvalue::CloneMap(merged))}});
  }
  if (!options.Model.empty()) effective.Set("model", Value(options.Model));
  if (!options.Runtime.PermissionMode.empty()) effective.Set("permissionMode", Value(options.Runtime.PermissionMode));
  if (options.Runtime.MaxThinkingTokens > 0) {
    effective.Set("maxThinkingTokens", Value(static_cast<long long>(options.Runtime.MaxThinkingTokens)));
  }
  if (options.Tools.Allow && !options.Tools.Allow->empty()) {
    effective.Set("allowedTools", Value::StringListOf(*options.Tools.Allow));
  }
  if (options.Tools.Deny && !options.Tools.Deny->empty()) {
    effective.Set("disallowedTools", Value::StringListOf(*options.Tools.Deny));
  }

  const std::string effort = platform::TrimSpace(options.Runtime.Effort);
  Object applied{{"model", Value(options.Model)}, {"effort", knownEffort(effort) ? Value(effort) : Value()}};
  return Object{{"effective", Value(std::move(effective))},
                {"sources", Value(std::move(sources))},
                {"applied", Value(std::move(applied))}};
}

std::vector<std::pair<std::string, Object>> settingsFilesInForce(
    const client::SettingsSources& sources, const std::vector<std::pair<std::string, Object>>& lastGood,
    std::optional<Object>& flagFile) {
  auto find = [](const std::vector<std::pair<std::string, Object>>& list, std::string_view name) -> const Object* {
    for (const auto& [n, values] : list) {
      if (n == name) return &values;
    }
    return nullptr;
  };
  auto broken = [&](std::string_view name) {
    return std::find(sources.Broken.begin(), sources.Broken.end(), name) != sources.Broken.end();
  };
  std::vector<std::pair<std::string, Object>> out;
  for (std::string_view name : {settings::kUserSettings, settings::kProjectSettings, settings::kLocalSettings}) {
    const Object* values = find(sources.Files, name);
    if (values == nullptr && broken(name)) values = find(lastGood, name);
    if (values != nullptr) out.emplace_back(std::string(name), jsonvalue::CloneMap(*values));
  }
  if (broken(settings::kFlagSettings)) {
    if (const Object* values = find(lastGood, settings::kFlagSettings)) flagFile = jsonvalue::CloneMap(*values);
  }
  return out;
}

}  // namespace quarn::qrn
