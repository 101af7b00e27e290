// Hostile input through the qrn binary: files named by the host or the
// operator that are no regular files, an endless stream event, secrets in
// URLs, and block indexes and event data from the model that must fail the
// stream instead of overflowing or passing as events.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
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

std::string userLine(std::string_view text) {
  return R"({"type":"user","message":{"role":"user","content":")" + std::string(text) + R"("}})";
}

jsonvalue::Object parse(const std::optional<std::string>& line) {
  if (!line) return {};
  auto v = jsonvalue::DecodeFirst(*line);
  return v && v->IsObject() ? v->AsObject() : jsonvalue::Object();
}

std::string str(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

// A qrn with a home and a working directory of its own, the given model
// server and whatever |extra| adds to a clean environment. Diagnostics go to
// its standard error.
class Qrn {
 public:
  // |files| are written into the working directory before qrn starts.
  Qrn(std::string baseURL, std::vector<std::string> extra = {}, std::vector<std::string> args = {},
      const std::vector<std::pair<std::string, std::string>>& files = {}) {
    for (const auto& [name, content] : files) project_.WriteFile(name, content);
    std::vector<std::string> env;
    for (const std::string& kv : platform::Environ()) {
      std::string name = kv.substr(0, kv.find('='));
      if (name.starts_with("QUARN_") || name.starts_with("DIREDIZAR_") || name.starts_with("OPENAI_") ||
          name.starts_with("SSL_") || name.starts_with("NODE_") || name == "HOME" || name == "MODEL" ||
          name.find("PROXY") != std::string::npos || name.find("proxy") != std::string::npos) {
        continue;
      }
      env.push_back(kv);
    }
    env.push_back("HOME=" + home_.str());
    env.push_back("QUARN_MANAGED_SETTINGS_PATH=" + home_.Join("managed.json").string());
    env.push_back("QUARN_AGENT_SDK_DIAGNOSTICS=1");
    env.push_back("QUARN_MAX_RETRIES=0");
    env.push_back("DIREDIZAR_BASE_URL=" + baseURL);
    env.push_back("DIREDIZAR_API_KEY=sk-api-key-secret");
    env.push_back("DIREDIZAR_MODEL=zadivo-mezzo-4-6");
    env.insert(env.end(), extra.begin(), extra.end());
    args.insert(args.begin(), QRN_BINARY);
    child_.emplace(std::move(args), ChildOptions{.env = env, .dir = project_.str()});
  }

  Child& child() { return *child_; }
  const quarn::testing::TempDir& project() const { return project_; }

  // Every line up to and including the next one of |type| (and, for control
  // responses, of |requestID|); nullopt when none comes.
  std::optional<jsonvalue::Object> next(std::string_view type, std::string_view requestID = "") {
    for (;;) {
      auto line = child_->ReadLine(20s);
      if (!line) return std::nullopt;
      lines_.push_back(*line);
      jsonvalue::Object m = parse(line);
      if (str(m.Get("type")) != type) continue;
      if (!requestID.empty() && str(m.Get("response").Get("request_id")) != requestID) continue;
      return m;
    }
  }

  // Ends the input and waits for the exit; all standard error is kept.
  int finish() {
    child_->CloseStdin();
    while (auto line = child_->ReadLine(20s)) lines_.push_back(*line);
    auto code = child_->Wait(20s);
    EXPECT_TRUE(code.has_value()) << "qrn did not exit";
    EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(child_->pid(), 5s));
    stderr_ = child_->ReadAllStderr();
    return code.value_or(-2);
  }

  // Standard output so far and, after finish, standard error.
  std::string output() const {
    std::string all = stderr_;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }
  const std::string& errors() const { return stderr_; }

  // The peak resident memory of the running qrn, in KiB (VmHWM).
  long peakResidentKiB() const {
    std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
    std::string key;
    while (status >> key) {
      if (key == "VmHWM:") {
        long kib = 0;
        status >> kib;
        return kib;
      }
    }
    return -1;
  }

 private:
  quarn::testing::TempDir home_;
  quarn::testing::TempDir project_;
  std::optional<Child> child_;
  std::vector<std::string> lines_;
  std::string stderr_;
};

std::string seedLine(std::string_view id, std::string_view path) {
  return R"({"type":"control_request","request_id":")" + std::string(id) +
         R"(","request":{"subtype":"seed_read_state","path":")" + std::string(path) +
         R"(","mtime":99999999999999}})";
}

// The host names a pipe, a device and a directory: each is refused at once,
// the next request is answered and the end of input still ends qrn.
TEST(QrnBoundedTest, SeedReadStateRefusesWhatIsNotARegularFile) {
  FakeDiredizar fake;
  Qrn qrn(fake.url());
  const std::string fifo = qrn.project().Join("pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = qrn.project().WriteFile("notes.txt", "known\n").string();

  const std::pair<std::string, std::string> refused[] = {
      {"fifo", fifo}, {"zero", "/dev/zero"}, {"dir", qrn.project().str()}};
  for (const auto& [id, path] : refused) {
    ASSERT_TRUE(qrn.child().WriteLine(seedLine(id, path)));
    auto reply = qrn.next("control_response", id);
    ASSERT_TRUE(reply) << id << " got no reply";
    EXPECT_EQ(str(reply->Get("response").Get("subtype")), "error") << id;
    EXPECT_EQ(str(reply->Get("response").Get("error")),
              "tool: seed read state: read " + path + ": not a regular file");
  }
  ASSERT_TRUE(qrn.child().WriteLine(seedLine("file", file)));
  auto seeded = qrn.next("control_response", "file");
  ASSERT_TRUE(seeded);
  EXPECT_EQ(str(seeded->Get("response").Get("subtype")), "success");
  ASSERT_TRUE(qrn.child().WriteLine(kInitialize));
  auto init = qrn.next("control_response", "init");
  ASSERT_TRUE(init);
  EXPECT_EQ(str(init->Get("response").Get("subtype")), "success");
  EXPECT_EQ(qrn.finish(), 0);
}

// Certificate files named by the environment that are pipes are dropped with
// the diagnostic; qrn starts and a turn goes through.
TEST(QrnBoundedTest, TLSFilesThatArePipesAreIgnored) {
  quarn::testing::TempDir dir;
  const std::string fifo = dir.Join("pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> cases[] = {
      {"NODE_EXTRA_CA_CERTS=" + fifo},
      {"SSL_CERT_FILE=" + fifo, "NODE_EXTRA_CA_CERTS=" + dir.WriteFile("empty.pem", "").string()},
      {"QUARN_CLIENT_CERT=" + fifo, "QUARN_CLIENT_KEY=" + fifo},
  };
  for (const auto& extra : cases) {
    FakeDiredizar fake;
    fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"fine"})));
    {
      Qrn version(fake.url(), extra, {"--version"});
      EXPECT_EQ(version.finish(), 0) << extra[0];
    }
    Qrn qrn(fake.url(), extra);
    qrn.child().WriteLine(kInitialize);
    qrn.child().WriteLine(userLine("hello"));
    auto result = qrn.next("result");
    ASSERT_TRUE(result) << extra[0];
    EXPECT_EQ(str(result->Get("subtype")), "success") << jsonvalue::Stringify(*result);
    EXPECT_EQ(qrn.finish(), 0);
    if (!extra[0].starts_with("SSL_CERT_FILE")) {
      EXPECT_NE(qrn.errors().find("tls_setting_ignored"), std::string::npos) << extra[0];
      EXPECT_NE(qrn.errors().find("read " + fifo + ": not a regular file"), std::string::npos)
          << qrn.errors();
    }
  }
}

// 64 MiB of data lines without the blank line that ends an event: the turn
// ends with the provider's error and qrn's memory stays bounded; the next
// turn works. The sanitizer build's own footprint is far above the goal, so
// the growth over the turn is what is measured (holding the event whole would
// take twice its size); the non-streaming fallback, which would otherwise
// retry the call, is off.
TEST(QrnBoundedTest, AnEndlessStreamEventEndsTheTurn) {
  FakeDiredizar fake;
  std::vector<std::string> chunks = SseTurn().Start().Chunks();
  std::string line = "data: " + std::string((64 << 10) - 7, 'x') + "\n";
  std::string chunk;
  for (int i = 0; i < 16; ++i) chunk += line;
  for (int i = 0; i < 64; ++i) chunks.push_back(chunk);
  fake.Enqueue(quarn::testing::HttpResponse::Stream(std::move(chunks)));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"after"})));

  Qrn qrn(fake.url(), {"QUARN_DISABLE_NONSTREAMING_FALLBACK=1"});
  qrn.child().WriteLine(kInitialize);
  ASSERT_TRUE(qrn.next("control_response", "init"));
  const long before = qrn.peakResidentKiB();
  qrn.child().WriteLine(userLine("stream"));
  auto result = qrn.next("result");
  ASSERT_TRUE(result);
  EXPECT_TRUE((jsonvalue::Stringify(result->Get("is_error")) == "true")) << jsonvalue::Stringify(*result);
  EXPECT_NE(jsonvalue::Stringify(*result).find("provider: diredizar stream event larger than 16 MiB"),
            std::string::npos)
      << jsonvalue::Stringify(*result);
  const long peak = qrn.peakResidentKiB();
  EXPECT_GT(before, 0);
  EXPECT_LT(peak - before, 64 << 10) << "peak resident memory grew from " << before << " to " << peak << " KiB";

  qrn.child().WriteLine(userLine("again"));
  auto next = qrn.next("result");
  ASSERT_TRUE(next);
  EXPECT_EQ(str(next->Get("subtype")), "success") << jsonvalue::Stringify(*next);
  EXPECT_EQ(str(next->Get("result")), "after");
  EXPECT_EQ(qrn.finish(), 0);
}

// URLs with passwords, tokens in the query and fragments, as the model
// server's base URL (connection refused) and as the proxy (refused or
// invalid): no secret reaches stdout, stderr or the diagnostics, while the
// host and port still do. Neither do the key or the extra headers of the
// environment.
TEST(QrnBoundedTest, SecretsOfURLsStayOutOfEveryText) {
  struct Case {
    std::string name;
    std::string baseURL;
    std::vector<std::string> env;
    std::string place;  // host:port the texts must still name
  };
  const Case cases[] = {
      {"base url with password", "http://user:pw-secret@127.0.0.1:1/base", {}, "127.0.0.1:1"},
      {"base url with query key", "http://127.0.0.1:1/base?api_key=q-secret&x=1", {}, "127.0.0.1:1"},
      {"base url with token and fragment", "http://tok-secret@127.0.0.1:1/b?t=q-secret#f-secret", {},
       "127.0.0.1:1"},
      {"proxy with password", "http://model.invalid:9/",
       {"HTTP_PROXY=http://user:pw-secret@127.0.0.1:1"}, "model.invalid:9"},
      {"proxy without scheme", "http://model.invalid:9/", {"HTTP_PROXY=user:pw-secret@127.0.0.1:1"},
       "model.invalid:9"},
      {"invalid proxy", "http://model.invalid:9/",
       {"HTTP_PROXY=socks4://user:pw-secret@proxy.invalid:1080/?token=q-secret#f-secret"},
       "proxy.invalid:1080"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env = c.env;
    env.push_back(R"(DIREDIZAR_CUSTOM_HEADERS={"X-Custom-Auth":"hdr-secret"})");
    Qrn qrn(c.baseURL, env);
    qrn.child().WriteLine(kInitialize);
    qrn.child().WriteLine(userLine("hello"));
    auto result = qrn.next("result");
    ASSERT_TRUE(result) << c.name;
    EXPECT_TRUE((jsonvalue::Stringify(result->Get("is_error")) == "true")) << c.name;
    EXPECT_EQ(qrn.finish(), 0) << c.name;
    const std::string all = qrn.output();
    EXPECT_NE(all.find("request_error"), std::string::npos) << c.name << ": no diagnostics";
    for (std::string_view secret : {"secret", "pw-", "tok-"}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << c.name << " shows " << secret << ":\n" << all;
    }
    EXPECT_NE(jsonvalue::Stringify(*result).find(c.place), std::string::npos)
        << c.name << ": " << jsonvalue::Stringify(*result);
  }
}

// Block indexes and event data the model server makes up: each ends the turn
// with the decode error (nothing overflows, so the sanitizer build goes on),
// and the next turn works. The non-streaming fallback, which would otherwise
// call again, is off.
TEST(QrnBoundedTest, MalformedStreamEventsEndTheTurnWithTheDecodeError) {
  struct Case {
    std::string data, event, want;
  };
  const std::string prefix = "provider: decode diredizar stream event failed: ";
  const Case cases[] = {
      {R"({"type":"content_block_start","index":9223372036854775807,"content_block":{"type":"text","text":"x"}})",
       "", prefix + "content block index 9223372036854775807 out of range"},
      {R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"x"}})", "",
       prefix + "content block index -1 out of range"},
      {"null", "message_delta", prefix + "event data is not a JSON object"},
      {R"("text")", "content_block_delta", prefix + "event data is not a JSON object"},
  };
  FakeDiredizar fake;
  for (const Case& c : cases) {
    fake.Enqueue(quarn::testing::StreamReply(SseTurn().Start().Raw(c.data, c.event).Stop()));
    fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"fine"})));
  }
  Qrn qrn(fake.url(), {"QUARN_DISABLE_NONSTREAMING_FALLBACK=1"});
  qrn.child().WriteLine(kInitialize);
  for (const Case& c : cases) {
    qrn.child().WriteLine(userLine("malformed"));
    auto result = qrn.next("result");
    ASSERT_TRUE(result) << c.data;
    const std::string text = jsonvalue::Stringify(*result);
    EXPECT_EQ(jsonvalue::Stringify(result->Get("is_error")), "true") << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    qrn.child().WriteLine(userLine("again"));
    auto next = qrn.next("result");
    ASSERT_TRUE(next) << c.data;
    EXPECT_EQ(str(next->Get("result")), "fine") << jsonvalue::Stringify(*next);
  }
  EXPECT_EQ(qrn.finish(), 0);
  EXPECT_EQ(qrn.errors().find("runtime error"), std::string::npos) << qrn.errors();
}

// Token counts at the 64-bit limit in a reply's usage: the sums over them
// (cost, totals, cache diagnostics) stop at the limit, so the sanitizer build
// reports nothing and the turns succeed.
TEST(QrnBoundedTest, UsageCountsAtTheLimitDoNotOverflow) {
  const std::string max = "9223372036854775807";
  const std::string usage = R"({"input_tokens":)" + max + R"(,"output_tokens":)" + max +
                            R"(,"cache_read_input_tokens":)" + max + R"(,"cache_creation_input_tokens":)" + max +
                            R"(,"server_tool_use":{"web_search_requests":)" + max + "}}";
  FakeDiredizar fake;
  // The second turn starts over the compaction threshold: one more reply
  // answers its summary request.
  for (int i = 0; i < 3; ++i) {
    fake.Enqueue(quarn::testing::StreamReply(
        SseTurn()
            .Raw(R"({"type":"message_start","message":{"id":"msg_big","model":"m","usage":)" + usage + "}}")
            .Text({"big"})
            .Raw(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":)" + usage + "}")
            .Raw(R"({"type":"message_stop"})")));
  }
  Qrn qrn(fake.url());
  qrn.child().WriteLine(kInitialize);
  for (int i = 0; i < 2; ++i) {
    qrn.child().WriteLine(userLine("count"));
    auto result = qrn.next("result");
    ASSERT_TRUE(result) << qrn.child().ReadAllStderr(1s);
    EXPECT_EQ(str(result->Get("subtype")), "success") << jsonvalue::Stringify(*result);
  }
  EXPECT_EQ(qrn.finish(), 0);
  EXPECT_EQ(qrn.errors().find("runtime error"), std::string::npos) << qrn.errors();
}

// The text of the tool_result for |id| in a request's messages; "" when none.
std::string toolResultText(const quarn::testing::DiredizarRequest& request, std::string_view id) {
  for (const jsonvalue::Value& message : request.body.AsObject().Get("messages").AsList().Items()) {
    const jsonvalue::Value& content = message.AsObject().Get("content");
    if (!content.IsList()) continue;
    for (const jsonvalue::Value& block : content.AsList().Items()) {
      const jsonvalue::Object& b = block.AsObject();
      if (str(b.Get("type")) != "tool_result" || str(b.Get("tool_use_id")) != id) continue;
      if (b.Get("content").IsString()) return str(b.Get("content"));
      std::string text;
      for (const jsonvalue::Value& part : b.Get("content").AsList().Items()) text += str(part.AsObject().Get("text"));
      return text;
    }
  }
  return "";
}

// Deny rules of the project's settings, written in unclean spellings, refuse
// the model's calls on every spelling of their paths, though the flags allow
// the tools outright; a path no rule names reaches its tool.
TEST(QrnBoundedTest, FileDenyRulesRefuseEverySpellingOfTheirPath) {
  quarn::testing::TempDir outside("qrn-outside-");
  outside.WriteFile("e.txt", "e");
  const std::string out = outside.str();
  const std::string outRel = "../" + outside.path().filename().string();
  const std::string settings = R"j({"permissions":{"deny":["Read(./a.txt)","Read(src//b.txt)","Read(secret/)",)j"
                               R"j("Edit(/)j" + out + R"j(/./e.txt)"]}})j";
  struct Call {
    std::string tool, input;
  };
  std::vector<Call> calls;
  for (const std::string& p : {std::string("a.txt"), std::string("./a.txt"), std::string("x/../a.txt"),
                               std::string("src/b.txt"), std::string("src/./b.txt"), std::string("x/../src/b.txt"),
                               std::string("secret"), std::string("./secret/"), std::string("./secret/k"),
                               std::string("secret//k")}) {
    calls.push_back({"Read", R"({"file_path":")" + p + R"("})"});
  }
  calls.push_back({"Glob", R"({"pattern":"*","path":"./secret/"})"});
  for (const std::string& p : {out + "/e.txt", out + "//e.txt", outRel + "/e.txt", outRel + "/./e.txt"}) {
    calls.push_back({"Edit", R"({"file_path":")" + p + R"(","old_string":"e","new_string":"E"})"});
  }
  SseTurn turn;
  turn.Start();
  for (size_t i = 0; i < calls.size(); ++i) turn.ToolUse("toolu_" + std::to_string(i), calls[i].tool, {calls[i].input});
  turn.ToolUse("toolu_open", "Read", {R"({"file_path":"./open.txt"})"});
  turn.Stop("tool_use");
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(turn));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"after"})));
  Qrn qrn(fake.url(), {}, {"--allowed-tools", "Read,Edit,Glob"},
          {{".quarn/settings.json", settings},
           {"a.txt", "a"},
           {"src/b.txt", "b"},
           {"secret/k", "k"},
           {"open.txt", "open"}});
  qrn.child().WriteLine(kInitialize);
  qrn.child().WriteLine(userLine("read them"));
  auto result = qrn.next("result");
  ASSERT_TRUE(result);
  ASSERT_TRUE(fake.WaitForRequests(2, 20s));
  const auto second = fake.Requests()[1];
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(toolResultText(second, "toolu_" + std::to_string(i)),
              "File is in a directory that is denied by your permission settings.")
        << calls[i].tool << " " << calls[i].input;
  }
  // The call no rule names passes the permission step and reaches the tool.
  EXPECT_NE(toolResultText(second, "toolu_open"), "File is in a directory that is denied by your permission settings.");
  EXPECT_EQ(result->Get("permission_denials").AsList().Items().size(), calls.size()) << jsonvalue::Stringify(*result);
  std::ifstream edited(out + "/e.txt");
  std::string content((std::istreambuf_iterator<char>(edited)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "e");
  EXPECT_EQ(qrn.finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
