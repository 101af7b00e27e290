// The model a query runs with, whether it runs in fast mode, and the text
// of a system prompt.

#include "agent/runtime/fast_mode.h"

#include <algorithm>

#include "agent/runtime/facts.h"
#include "agent/runtime/runtime.h"
#include "config/env/env.h"
#include "platform/text/text.h"

namespace quarn::runtime {

bool runtimeFastModeSupportedByModel(std::string_view model) {
  std::string id = platform::TrimSpace(model);
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return id.find("grando-4-6") != std::string::npos;
}

bool runtimeFastModeFromSettingsObject(const jsonvalue::Object& settings) {
  if (settings.IsNull() || settings.empty()) return false;
  // A top-level switch read as false also ends the search, even if a nested object would say true.
  if (auto on = FlagSettingsFastMode(settings)) return *on;
  for (std::string_view key : {"effective", "flags", "flagSettings", "flag_settings"}) {
    const jsonvalue::Value* nested = settings.Find(key);
    // A wrapper that is no object, or that lacks the switch, is passed over rather than read as
    // false. Only one level of nesting is searched.
    if (nested == nullptr || !nested->IsObject()) continue;
    if (auto on = FlagSettingsFastMode(nested->AsObject())) return *on;
  }
  return false;
}

bool runtimeFastModeFromSettingsString(std::string_view settings) {
  std::string_view text = platform::TrimSpaceView(settings);
  if (!text.starts_with('{')) return false;
  auto parsed = jsonvalue::DecodeStrict(text);
  if (!parsed || !parsed->IsObject()) return false;
  return runtimeFastModeFromSettingsObject(parsed->AsObject());
}

std::string systemPromptText(const std::vector<provider::SystemBlock>& blocks) {
  std::string out;
  for (const provider::SystemBlock& block : blocks) {
    std::string_view text = platform::TrimSpaceView(block.Text);
    if (text.empty()) continue;
    // The separator goes in front of a kept block, so skipped blank blocks leave no doubled gap.
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return platform::TrimSpace(out);
}

std::string FastMode::queryFastModeModel() const {
  if (std::shared_ptr<context::State> conversation = links_.Conversation()) {
    return platform::TrimSpace(conversation->Model().EffectiveModel());
  }
  return platform::TrimSpace(links_.ConfiguredModel());
}

// The three sources are alternatives: a false in one does not veto a later one. With the host flag
// off and the inline setting false, a workspace text of {"fastMode": true} still requests fast
// mode.
bool FastMode::queryFastModeRequested() const {
  if (links_.HostState && links_.HostState->Snapshot().FastMode) return true;
  if (links_.Bootstrap) {
    if (FlagSettingsFastMode(links_.Bootstrap->Snapshot().FlagSettingsInline).value_or(false)) return true;
  }
  return runtimeFastModeFromSettingsString(links_.WorkspaceSettings());
}

bool FastMode::fastModeOn() const {
  // The request is tested first, so the environment and the model are looked up only when fast
  // mode is wanted.
  if (!queryFastModeRequested()) return false;
  if (env::LookupTruthy(links_.Environment(), kDisableFastModeEnv)) return false;
  return runtimeFastModeSupportedByModel(queryFastModeModel());
}

std::string FastMode::FastModeState() const {
  return std::string(fastModeOn() ? kFastModeOn : kFastModeOff);
}

FastModeFlags FastMode::queryFastModeState() {
  bool on = fastModeOn();
  const std::shared_ptr<bootstrap::State>& bootstrap = links_.Bootstrap;
  // Without a bootstrap there is nowhere to keep the latch, so it reads as unset even when fast
  // mode is on.
  if (!bootstrap) return {.On = on, .HeaderLatched = false};
  if (on && !bootstrap->Snapshot().FastModeHeaderLatched.value_or(false)) {
    bootstrap->SetFastModeHeaderLatched(true);
  }
  // A fresh snapshot is taken so that a latch set just above is reported in the same call. Once
  // fast mode goes off again, the result can be On false with HeaderLatched true.
  return {.On = on, .HeaderLatched = bootstrap->Snapshot().FastModeHeaderLatched.value_or(false)};
}

}  // namespace quarn::runtime
