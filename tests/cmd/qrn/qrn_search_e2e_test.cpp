// Glob and Grep through the qrn binary, on the real `rg`, against a fake
// Diredizar server on 127.0.0.1: the model's tool calls run, the session's
// Read deny rules keep denied files out, and no ripgrep outlives the turn.

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "protocol/jsonvalue/value.h"
#include "support/child.h"
#include "support/fake_diredizar.h"
#include "support/temp_dir.h"

namespace quarn::qrn {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::Child;
using quarn::testing::ChildOptions;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

constexpr const char* kInitialize =
    R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize"}})";
constexpr const char* kUserLine = R"({"type":"user","message":{"role":"user","content":"find the needle"}})";

std::string str(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

// A project with src/a.txt (needle on line 3, the older file), src/b.txt and
// secret/s.txt, whose settings deny reading secret/.
class SearchProject {
 public:
  SearchProject() {
    project_.WriteFile("src/a.txt", "one\ntwo\nneedle\n");
    project_.WriteFile("src/b.txt", "hay\n");
    project_.WriteFile("secret/s.txt", "needle in secret\n");
    project_.WriteFile(".quarn/settings.json", R"j({"permissions":{"deny":["Read(secret/**)"]}})j");
    auto now = std::filesystem::file_time_type::clock::now();
    std::filesystem::last_write_time(project_.Join("src/a.txt"), now - 2h);
    std::filesystem::last_write_time(project_.Join("src/b.txt"), now - 1h);
  }
  std::string dir() const { return project_.str(); }

  // qrn with only the fake server, a key, a model and |extra| in its
  // environment, working in the project.
  Child start(const FakeDiredizar& fake, std::vector<std::string> extra = {}) const {
    std::vector<std::string> env;
    for (const std::string& kv : platform::Environ()) {
      std::string name = kv.substr(0, kv.find('='));
      if (name.starts_with("QUARN_") || name.starts_with("DIREDIZAR_") || name.starts_with("OPENAI_") ||
          name == "HOME" || name.find("PROXY") != std::string::npos ||
          name.find("proxy") != std::string::npos) {
        continue;
      }
      env.push_back(kv);
    }
    env.push_back("HOME=" + home_.str());
    env.push_back("QUARN_MANAGED_SETTINGS_PATH=" + home_.Join("managed.json").string());
    env.push_back("DIREDIZAR_BASE_URL=" + fake.url());
    env.push_back("DIREDIZAR_API_KEY=test-key");
    env.push_back("DIREDIZAR_MODEL=zadivo-mezzo-4-6");
    env.insert(env.end(), extra.begin(), extra.end());
    return Child({QRN_BINARY}, ChildOptions{.env = env, .dir = project_.str()});
  }

 private:
  quarn::testing::TempDir home_;
  quarn::testing::TempDir project_;
};

jsonvalue::Object readResult(Child& child) {
  for (;;) {
    auto line = child.ReadLine(30s);
    if (!line) return {};
    auto v = jsonvalue::DecodeFirst(*line);
    if (v && v->IsObject() && str(v->AsObject().Get("type")) == "result") return v->AsObject();
  }
}

// The tool_result blocks of the last message of the request, by tool use id.
std::map<std::string, std::string> toolResults(const quarn::testing::DiredizarRequest& request) {
  std::map<std::string, std::string> out;
  auto messages = request.body.AsObject().Get("messages").AsList();
  if (messages.IsNull() || messages.Items().empty()) return out;
  auto content = messages.Items().back().AsObject().Get("content").AsList();
  if (content.IsNull()) return out;
  for (const jsonvalue::Value& block : content.Items()) {
    auto b = block.AsObject();
    if (str(b.Get("type")) != "tool_result") continue;
    const jsonvalue::Value& c = b.Get("content");
    std::string text = c.IsString() ? std::string(c.AsString()) : "";
    if (!c.IsString()) {
      for (const jsonvalue::Value& part : c.AsList().Items()) text += str(part.AsObject().Get("text"));
    }
    if (b.Get("is_error").AsBool()) text = "ERROR: " + text;
    out[str(b.Get("tool_use_id"))] = text;
  }
  return out;
}

// Whether any process on the machine still names |path| on its command line.
bool processNames(const std::string& path) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string cmdline;
    if (FILE* f = std::fopen(("/proc/" + std::string(e->d_name) + "/cmdline").c_str(), "r")) {
      char buf[4096];
      size_t n = std::fread(buf, 1, sizeof buf, f);
      std::fclose(f);
      cmdline.assign(buf, n);
    }
    if (cmdline.starts_with("rg") || cmdline.find("/rg") != std::string::npos) {
      if (cmdline.find(path) != std::string::npos) found = true;
    }
  }
  ::closedir(proc);
  return found;
}

SseTurn searchTurn() {
  SseTurn t;
  t.Start("msg_1")
      .ToolUse("toolu_grep", "Grep", {R"({"pattern":"needle","path":".",)", R"("output_mode":"content"})"})
      .ToolUse("toolu_glob", "Glob", {R"({"pattern":"**/*.txt","path":"."})"})
      .Stop("tool_use");
  return t;
}

TEST(QrnSearchTest, GrepAndGlobKeepDeniedFilesOut) {
  SearchProject project;
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(searchTurn()));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"found it"})));
  Child qrn = project.start(fake);
  qrn.WriteLine(kInitialize);
  qrn.WriteLine(kUserLine);

  jsonvalue::Object result = readResult(qrn);
  EXPECT_EQ(str(result.Get("subtype")), "success") << qrn.StderrSoFar();
  EXPECT_FALSE(result.Get("is_error").AsBool());
  ASSERT_TRUE(fake.WaitForRequests(2, 5s));
  auto results = toolResults(fake.Requests()[1]);
  EXPECT_EQ(results["toolu_grep"], "src/a.txt:3:needle");
  EXPECT_EQ(results["toolu_glob"], "src/a.txt\nsrc/b.txt");
  EXPECT_EQ(jsonvalue::Stringify(fake.Requests()[1].body).find("secret/"), std::string::npos);
  EXPECT_FALSE(processNames(project.dir()));

  qrn.CloseStdin();
  EXPECT_EQ(qrn.Wait(20s), 0);
}

TEST(QrnSearchTest, RipgrepDisabledByEnvironment) {
  SearchProject project;
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(searchTurn()));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"no search"})));
  Child qrn = project.start(fake, {"QUARN_GREP_DISABLE_RG=yes"});
  qrn.WriteLine(kInitialize);
  qrn.WriteLine(kUserLine);

  readResult(qrn);
  ASSERT_TRUE(fake.WaitForRequests(2, 5s));
  auto results = toolResults(fake.Requests()[1]);
  EXPECT_NE(results["toolu_grep"].find("grep failed: ripgrep unavailable: disabled by environment"),
            std::string::npos)
      << results["toolu_grep"];
  EXPECT_NE(results["toolu_glob"].find("glob failed: ripgrep unavailable: disabled by environment"),
            std::string::npos)
      << results["toolu_glob"];
  qrn.CloseStdin();
  EXPECT_EQ(qrn.Wait(20s), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
