/*
 * Derives single facts from a configuration, the process environment and decoded settings, keeping
 * no state between calls. Where several sources can supply a value, they are tried in a fixed
 * order and the first usable one wins. The settings readers answer nullopt when there is nothing
 * to read, so a caller can tell that from an empty list or a false switch.
 */
#include "agent/runtime/facts.h"

#include "platform/env/env.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "protocol/lenient/readers.h"

namespace quarn::runtime {

std::string RuntimeProjectRoot(const Config& config) {
  for (const std::string* candidate :
       {&config.Project.CWD, &config.Bootstrap.ProjectRoot, &config.Bootstrap.CWD}) {
    std::string trimmed = platform::TrimSpace(*candidate);
    if (!trimmed.empty()) return platform::Clean(trimmed);
  }
  return "";
}

std::string DetectTeleportedSessionID(std::string_view sessionID, const Config& config) {
  std::string remoteID = platform::TrimSpace(platform::GetenvOr(kRemoteSessionIDEnv, ""));
  if (!remoteID.empty()) return remoteID;
  // An explicit remote id has already won without this switch. Without either, the ids below are
  // ignored, so a local session that has an id still yields "".
  if (!env::Truthy(platform::GetenvOr(kRemoteEnv, ""))) return "";
  for (std::string_view candidate :
       {std::string_view(config.Bootstrap.SessionID), std::string_view(config.Session.Resume),
        sessionID}) {
    std::string trimmed = platform::TrimSpace(candidate);
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

std::optional<std::vector<std::string>> RuntimeStringArraySetting(const jsonvalue::Value& value) {
  if (!value.IsList() && !value.IsStringList()) return std::nullopt;
  std::vector<std::string> out;
  for (const jsonvalue::Value& element : jsonvalue::SliceValue(value)) {
    std::string text = platform::TrimSpace(jsonvalue::StringValue(element));
    // A list of blanks gives an empty vector, not nullopt.
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::optional<bool> FlagSettingsFastMode(const jsonvalue::Object& settings) {
  if (settings.IsNull()) return std::nullopt;
  // The first key present decides, whatever the other one says.
  for (std::string_view key : {"fastMode", "fast_mode"}) {
    if (const jsonvalue::Value* value = settings.Find(key)) return lenient::MessageBool(*value);
  }
  return std::nullopt;
}

}  // namespace quarn::runtime
