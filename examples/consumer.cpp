// The in-process library in one page: starts a session, sends one prompt and
// prints the answer.
//
// Build against an installed tree (see README.md, "Using it from a host or a C++ program"):
//   c++ -std=c++23 consumer.cpp $(pkg-config --cflags --libs quarn) -o consumer
// Run with the model server in the environment:
//   DIREDIZAR_BASE_URL=... DIREDIZAR_API_KEY=... DIREDIZAR_MODEL=... ./consumer "hello"
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "quarn/client/options.h"
#include "quarn/client/session.h"
#include "quarn/protocol/message.h"

int main(int argc, char** argv) {
  using namespace quarn;
  const std::string prompt = argc > 1 ? argv[1] : "hello";
  const platform::Context& ctx = platform::Context::Background();

  client::Options options;
  options.CWD = ".";
  if (const char* model = std::getenv("DIREDIZAR_MODEL")) options.Model = model;
  // Blank key and URL: taken from DIREDIZAR_API_KEY and DIREDIZAR_BASE_URL.
  options.Provider = client::DiredizarProvider({});
  // This example keeps no transcript; leave Persist unset to write one.
  options.Session.Persist = false;

  auto session = client::NewSession(ctx, options);
  if (!session) {
    std::fprintf(stderr, "consumer: %s\n", session.error().message().c_str());
    return 1;
  }
  auto input = std::make_shared<client::InputQueue>(client::kInputQueueCapacity);
  auto stream = (*session)->StreamInput(ctx, input);
  if (!stream) {
    std::fprintf(stderr, "consumer: %s\n", stream.error().message().c_str());
    return 1;
  }
  if (auto sent = input->Send(ctx, protocol::UserTextMessage{.Text = prompt}); !sent) {
    std::fprintf(stderr, "consumer: %s\n", sent.error().message().c_str());
    return 1;
  }

  // Every message of the turn comes through the stream; the result ends it.
  int code = 1;
  for (;;) {
    auto message = (*stream)->Recv(ctx);
    if (!message) {
      std::fprintf(stderr, "consumer: %s\n", message.error().message().c_str());
      break;
    }
    if (message->Type != protocol::kMessageResult) continue;
    const protocol::ResultMessage* result = message->Result();
    if (result != nullptr && !result->IsError) {
      std::printf("%s\n", result->Result.c_str());
      code = 0;
    } else {
      std::fprintf(stderr, "consumer: the turn failed: %s\n", jsonvalue::Stringify(message->Raw).c_str());
    }
    break;
  }
  input->Close();
  (void)(*session)->Close(ctx);
  return code;
}
