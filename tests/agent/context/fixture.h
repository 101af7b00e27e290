/*
 * Supplies short builders for protocol messages and a test base that wires a context state to a
 * recording session and a compact state, so tests can record messages and inspect the effects.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/state.h"
#include "support/json.h"
#include "support/session/recording_recorder.h"

namespace quarn::context::testing {

using quarn::testing::Json;
using quarn::testing::Obj;

// A decoding failure is reported but does not stop the test; the caller gets an empty message.
inline protocol::ReceivedMessage Msg(std::string_view json) {
  auto m = protocol::DecodeMessage(Obj(json));
  EXPECT_TRUE(m.has_value()) << json;
  return m ? *m : protocol::ReceivedMessage{};
}

// The arguments are pasted into the JSON unescaped, so they must not contain quotes or
// backslashes. An empty parent leaves the key out.
inline protocol::ReceivedMessage User(std::string_view uuid, std::string_view parent,
                                      std::string_view text = "hi") {
  std::string json = std::string(R"({"type":"user","uuid":")") + std::string(uuid) + "\"";
  if (!parent.empty()) json += R"(,"parentUuid":")" + std::string(parent) + "\"";
  json += R"(,"message":{"role":"user","content":[{"type":"text","text":")" + std::string(text) +
          "\"}]}}";
  return Msg(json);
}

inline std::vector<std::string> UUIDs(const std::vector<protocol::ReceivedMessage>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.UUID);
  return out;
}

struct Fixture : ::testing::Test {
  std::shared_ptr<quarn::testing::RecordingRecorder> recorder =
      std::make_shared<quarn::testing::RecordingRecorder>();
  std::shared_ptr<compact::State> compactState = compact::New();
  // Must stay declared after the two members above: members are initialised in order, and
  // MakeConfig reads both.
  std::shared_ptr<State> state = New(MakeConfig());

  Config MakeConfig() {
    Config c;
    c.CompactState = compactState;
    c.Session = recorder;
    c.Model.Model = "base-model";
    return c;
  }
  // A failed assertion leaves this helper only; the calling test goes on.
  void Record(std::string_view json) { ASSERT_TRUE(state->RecordMessage(Msg(json)).has_value()); }
};

}  // namespace quarn::context::testing
