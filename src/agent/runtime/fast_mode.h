#pragma once

// Whether a query runs in fast mode, and the text of a system prompt.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "protocol/jsonvalue/value.h"
#include "provider/request.h"

namespace quarn::bootstrap {
class State;
}
namespace quarn::context {
class State;
}
namespace quarn::hoststate {
class Store;
}

namespace quarn::runtime {

inline constexpr std::string_view kDisableFastModeEnv = "QUARN_DISABLE_FAST_MODE";
inline constexpr std::string_view kFastModeOn = "on";
inline constexpr std::string_view kFastModeOff = "off";

// What a query sends: whether fast mode is on, and whether the bootstrap's
// fast-mode header latch is set.
struct FastModeFlags {
  bool On = false;
  bool HeaderLatched = false;
  bool operator==(const FastModeFlags&) const = default;
};

// The trimmed, lower-cased model id contains "grando-4-6".
bool runtimeFastModeSupportedByModel(std::string_view model);
// The object's own setting, else that of the first of "effective", "flags",
// "flagSettings" and "flag_settings" that has one; false otherwise.
bool runtimeFastModeFromSettingsObject(const jsonvalue::Object& settings);
// A text that is a JSON object, read as above; false for anything else.
bool runtimeFastModeFromSettingsString(std::string_view settings);

// Whether the session's queries run in fast mode, from the host's flag, the
// settings and the model; turning on latches the bootstrap's header flag.
class FastMode {
 public:
  struct Links {
    std::shared_ptr<hoststate::Store> HostState;
    std::shared_ptr<bootstrap::State> Bootstrap;
    std::function<std::shared_ptr<context::State>()> Conversation;
    // The configuration's effective model.
    std::function<std::string()> ConfiguredModel;
    // The configuration's workspace settings text.
    std::function<std::string()> WorkspaceSettings;
    std::function<env::Map()> Environment;
  };

  explicit FastMode(Links links) : links_(std::move(links)) {}
  FastMode(const FastMode&) = delete;
  FastMode& operator=(const FastMode&) = delete;

  // The effective model of the conversation's settings, or of the
  // configuration without a conversation, trimmed.
  std::string queryFastModeModel() const;
  // The host's flag, then a true inline flag setting, then the settings text.
  bool queryFastModeRequested() const;
  // "on" when fast mode is requested, not disabled by the environment and
  // the model supports it; "off" otherwise.
  std::string FastModeState() const;
  // Turning on sets the bootstrap's header latch, which is never cleared
  // here.
  FastModeFlags queryFastModeState();

 private:
  bool fastModeOn() const;

  Links links_;
};

// The trimmed non-blank block texts joined by a blank line.
std::string systemPromptText(const std::vector<provider::SystemBlock>& blocks);

}  // namespace quarn::runtime
