// qrn with the fake session instead of the agent runtime, so that tests can
// drive a real process (signals, pipes, exit codes) through scripted turns.
// QRN_FAKE_BEHAVIOUR holds comma-separated words: reply, hold, dream,
// refuse-model.

#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/qrn/cli.h"
#include "cmd/qrn/entry.h"
#include "support/client/fake_session.h"

int main(int argc, char** argv) {
  quarn::testing::FakeBehaviour behaviour;
  const char* words = std::getenv("QRN_FAKE_BEHAVIOUR");
  for (const std::string& w : quarn::qrn::splitList(words ? words : "")) {
    if (w == "reply") behaviour.replyToUser = true;
    if (w == "hold") behaviour.holdUntilInterrupt = true;
    if (w == "dream") behaviour.dreamUntilCancelled = true;
    if (w == "refuse-model") behaviour.controlErrors.emplace("SetModel", quarn::platform::Error("client: unknown model"));
  }
  quarn::testing::FakeFactory factory(behaviour);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quarn::qrn::Main(args, factory.factory());
}
