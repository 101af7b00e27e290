// The shell safety preflight through the qrn binary: a command that a
// permission rule allows still passes the syntax-tree preflight before it
// runs; without a permission handler a refusal denies the call.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "protocol/jsonvalue/value.h"
#include "support/child.h"
#include "support/fake_diredizar.h"
#include "support/temp_dir.h"

namespace quarn::qrn {
namespace {

using namespace std::chrono_literals;
using quarn::testing::Child;
using quarn::testing::ChildOptions;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

std::string safetyStr(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

std::string safetyQuoted(std::string_view text) {
  return jsonvalue::Stringify(jsonvalue::Value(std::string(text)));
}

jsonvalue::Object safetyToolResult(const FakeDiredizar& fake, std::string_view id) {
  for (const auto& request : fake.Requests()) {
    for (const jsonvalue::Value& message : request.body.AsObject().Get("messages").AsList().Items()) {
      const jsonvalue::Value& content = message.AsObject().Get("content");
      if (!content.IsList()) continue;
      for (const jsonvalue::Value& block : content.AsList().Items()) {
        const jsonvalue::Object& b = block.AsObject();
        if (safetyStr(b.Get("type")) == "tool_result" && safetyStr(b.Get("tool_use_id")) == id) return b;
      }
    }
  }
  return {};
}

std::string safetyResultText(const jsonvalue::Object& block) {
  const jsonvalue::Value& content = block.Get("content");
  if (content.IsString()) return safetyStr(content);
  std::string text;
  if (!content.IsList()) return text;
  for (const jsonvalue::Value& part : content.AsList().Items()) text += safetyStr(part.AsObject().Get("text"));
  return text;
}

TEST(QrnShellSafetyTest, RuleAllowedCommandsPassThePreflightFirst) {
  FakeDiredizar fake;
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"toolu_brace", "echo {a,b}"},
      {"toolu_plain", "echo hi"},
      {"toolu_escape", "echo a\\ b"},
  };
  for (const auto& [id, command] : calls) {
    SseTurn t;
    t.Start().ToolUse(id, "Bash", {R"({"command":)" + safetyQuoted(command) + "}"}).Stop("tool_use");
    fake.Enqueue(quarn::testing::StreamReply(t));
    fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"done"})));
  }
  quarn::testing::TempDir home("qrn-safety-e2e-home-"), tmp("qrn-safety-e2e-tmp-"), project("qrn-safety-e2e-cwd-");
  std::vector<std::string> env;
  for (const std::string& kv : platform::Environ()) {
    const std::string name = kv.substr(0, kv.find('='));
    if (name.starts_with("QUARN_") || name.starts_with("DIREDIZAR_") || name.starts_with("BASH_") || name == "HOME" ||
        name == "TMPDIR" || name.find("PROXY") != std::string::npos || name.find("proxy") != std::string::npos) {
      continue;
    }
    env.push_back(kv);
  }
  env.push_back("HOME=" + home.str());
  env.push_back("TMPDIR=" + tmp.str());
  env.push_back("SHELL=/bin/bash");
  env.push_back("QUARN_MANAGED_SETTINGS_PATH=" + home.Join("managed.json").string());
  env.push_back("DIREDIZAR_BASE_URL=" + fake.url());
  env.push_back("DIREDIZAR_API_KEY=test-key");
  env.push_back("DIREDIZAR_MODEL=zadivo-mezzo-4-6");
  Child child({QRN_BINARY, "--allowedTools", "Bash(echo:*)"}, ChildOptions{.env = env, .dir = project.str()});
  for (const auto& [id, command] : calls) {
    child.WriteLine(R"({"type":"user","message":{"role":"user","content":"run it"}})");
    std::string type;
    while (type != "result") {
      auto line = child.ReadLine(30s);
      ASSERT_TRUE(line.has_value()) << "no result for " << command;
      auto v = jsonvalue::DecodeFirst(*line);
      type = v && v->IsObject() ? safetyStr(v->AsObject().Get("type")) : "";
    }
  }

  const auto brace = safetyToolResult(fake, "toolu_brace");
  EXPECT_EQ(safetyResultText(brace), "Command rejected by shell safety preflight: brace expansion");
  EXPECT_TRUE(brace.Get("is_error").AsBool());
  const auto plain = safetyToolResult(fake, "toolu_plain");
  EXPECT_EQ(safetyResultText(plain), "hi");
  const auto escape = safetyToolResult(fake, "toolu_escape");
  EXPECT_EQ(safetyResultText(escape), "Command rejected by shell safety preflight: backslash-escaped whitespace");
  EXPECT_TRUE(escape.Get("is_error").AsBool());

  child.CloseStdin();
  EXPECT_TRUE(child.Wait(20s).has_value());
  EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(child.pid(), 5s));
}

}  // namespace
}  // namespace quarn::qrn
