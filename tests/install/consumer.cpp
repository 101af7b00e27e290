// Uses the library from its installed headers and archives only: decodes a
// wire message, fills session options and writes the message back as JSON.
#include <cstdio>
#include <string>

#include "quarn/client/options.h"
#include "quarn/client/session.h"
#include "quarn/protocol/message.h"

int main() {
  using namespace quarn;
  const std::string line =
      R"({"type":"user","session_id":"s1","message":{"role":"user","content":"hi"}})";
  auto value = jsonvalue::DecodeStrict(line);
  if (!value) return 1;
  auto message = protocol::DecodeMessage(*value);
  if (!message || message->SessionID != "s1" || message->User() == nullptr) return 2;

  client::Options options;
  options.CWD = "/tmp";
  options = options.WithModel("model-a");
  if (options.Model != "model-a") return 3;

  auto text = jsonvalue::Encode(jsonvalue::Value(message->Raw));
  if (!text) return 4;
  std::printf("%s\n", text->c_str());
  return 0;
}
