#pragma once

// Sessions of the client tests: options that reach a fake Diredizar server
// on 127.0.0.1 with a fixed model and no transcript, and a reader that
// collects a stream up to the next result.

#include <optional>
#include <vector>

#include "client/client_env.h"
#include "quarn/client/session.h"
#include "support/fake_diredizar.h"

namespace quarn::client {

inline constexpr const char* kTestModel = "zadivo-mezzo-4-6";

inline Options sessionOptions(const CleanClientEnv& env, const testing::FakeDiredizar& fake) {
  Options o;
  o.CWD = env.project.str();
  o.Model = kTestModel;
  o.Session.Persist = false;
  o.Provider = DiredizarProvider({.APIKey = "test-key", .BaseURL = fake.url()});
  return o;
}

struct StreamRead {
  std::vector<protocol::ReceivedMessage> before;
  std::optional<protocol::ReceivedMessage> result;
  platform::Error end;  // why reading stopped without a result
};

inline StreamRead readUntilResult(Stream& stream) {
  StreamRead out;
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(30));
  for (;;) {
    auto m = stream.Recv(ctx);
    if (!m) {
      out.end = m.error();
      break;
    }
    if (m->Type == protocol::kMessageResult) {
      out.result = *m;
      break;
    }
    out.before.push_back(*m);
  }
  cancel();
  return out;
}

}  // namespace quarn::client
