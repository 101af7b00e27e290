// The real qrn binary on pipes, as a host drives it.

#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "platform/env/env.h"
#include "protocol/jsonvalue/value.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace quarn::qrn {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::Child;
using quarn::testing::ChildOptions;

std::vector<std::string> argv(std::initializer_list<std::string> rest, const char* binary = QRN_BINARY) {
  std::vector<std::string> out{binary};
  out.insert(out.end(), rest);
  return out;
}

std::vector<std::string> envWith(std::vector<std::string> extra) {
  std::vector<std::string> env = platform::Environ();
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

jsonvalue::Object parse(const std::optional<std::string>& line) {
  if (!line) return {};
  auto v = jsonvalue::DecodeFirst(*line);
  return v && v->IsObject() ? v->AsObject() : jsonvalue::Object();
}

std::string str(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

// Runs to the end and checks that nothing of the process group is left.
int finish(Child& child) {
  auto code = child.Wait(20s);
  EXPECT_TRUE(code.has_value()) << "qrn did not exit";
  EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(child.pid(), 5s));
  return code.value_or(-2);
}

// One classic-BPF instruction, as the filter file stores it.
std::string insn(uint16_t code, uint8_t jt, uint8_t jf, uint32_t k) {
  std::string out(8, '\0');
  out[0] = static_cast<char>(code & 0xff);
  out[1] = static_cast<char>(code >> 8);
  out[2] = static_cast<char>(jt);
  out[3] = static_cast<char>(jf);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>((k >> (8 * i)) & 0xff);
  return out;
}
constexpr uint32_t kAllow = 0x7FFF0000;
constexpr uint32_t kErrnoEPERM = 0x00050001;

TEST(QrnProcessTest, VersionSwitch) {
  for (const std::string flag : {"--version", "-v", "-V"}) {
    Child child(argv({"prompt", flag}));
    EXPECT_EQ(child.ReadLine(10s), "0.1.32 (qrn)");
    EXPECT_EQ(child.ReadLine(10s), std::nullopt);
    EXPECT_EQ(finish(child), 0);
    EXPECT_EQ(child.ReadAllStderr(), "");
  }
}

TEST(QrnProcessTest, SeccompHelperFailures) {
  quarn::testing::TempDir dir;
  const std::string allow = dir.WriteFile("allow.bpf", insn(0x06, 0, 0, kAllow)).string();
  const std::string odd = dir.WriteFile("odd.bpf", std::string(5, '\0')).string();
  struct Case {
    std::vector<std::string> args;
    std::string wantStderr;
  };
  const Case cases[] = {
      {{"--quarn-sandbox-apply-seccomp"},
       "qrn sandbox helper: --quarn-sandbox-apply-seccomp requires filter path and executable\n"},
      {{"--quarn-sandbox-apply-seccomp", allow},
       "qrn sandbox helper: --quarn-sandbox-apply-seccomp requires filter path and executable\n"},
      {{"--quarn-sandbox-apply-seccomp", odd, "/bin/true"}, "qrn sandbox helper: seccomp filter 格式无效\n"},
      {{"--quarn-sandbox-apply-seccomp", allow, dir.Join("missing").string()},
       "qrn sandbox helper: no such file or directory\n"},
      // Exactly the given path: no PATH search.
      {{"--quarn-sandbox-apply-seccomp", allow, "true"}, "qrn sandbox helper: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{QRN_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child(args);
    EXPECT_EQ(finish(child), 1);
    EXPECT_EQ(child.ReadAllStderr(), c.wantStderr);
    EXPECT_EQ(child.ReadLine(1s), std::nullopt);
  }
}

TEST(QrnProcessTest, SeccompHelperBecomesTheProgram) {
  quarn::testing::TempDir dir;
  const std::string allow = dir.WriteFile("allow.bpf", insn(0x06, 0, 0, kAllow)).string();
  {
    Child child(argv({"--quarn-sandbox-apply-seccomp", allow, "/bin/true"}));
    EXPECT_EQ(finish(child), 0);
  }
  {
    // The program runs with the helper's environment, which marks the runtime.
    Child child(argv({"--quarn-sandbox-apply-seccomp", allow, "/bin/sh", "-c", "echo \"$QUARN_RUNTIME_KIND $0\"", "arg0"}),
                ChildOptions{.env = envWith({"QUARN_RUNTIME_KIND=other"})});
    EXPECT_EQ(child.ReadLine(10s), "qrn arg0");
    EXPECT_EQ(finish(child), 0);
  }
  {
    // The filter is really installed: mkdir is refused with EPERM.
    std::string deny = insn(0x20, 0, 0, 0);  // load the system-call number
#ifdef SYS_mkdir
    deny += insn(0x15, 2, 0, SYS_mkdir);
#else
    deny += insn(0x15, 2, 0, SYS_mkdirat);
#endif
    deny += insn(0x15, 1, 0, SYS_mkdirat);
    deny += insn(0x06, 0, 0, kAllow);
    deny += insn(0x06, 0, 0, kErrnoEPERM);
    const std::string filter = dir.WriteFile("deny-mkdir.bpf", deny).string();
    const std::string target = dir.Join("made").string();
    Child child(argv({"--quarn-sandbox-apply-seccomp", filter, "/bin/mkdir", target}));
    EXPECT_NE(finish(child), 0);
    EXPECT_NE(child.ReadAllStderr().find("Operation not permitted"), std::string::npos);
    EXPECT_FALSE(dir.Exists("made"));
  }
}

TEST(QrnProcessTest, HarmlessLinesThenEndOfInput) {
  Child child(argv({}));
  child.Write("\n   \n\r\n\t \r\nnull\n{\"type\":\"keep_alive\"}\r\n{\"type\":\"unknown\"}");
  child.CloseStdin();
  EXPECT_EQ(child.ReadLine(10s), std::nullopt);
  EXPECT_EQ(finish(child), 0);
  EXPECT_EQ(child.ReadAllStderr(), "");
}

TEST(QrnProcessTest, InputThatEndsTheRun) {
  {
    Child child(argv({}));
    child.WriteLine("[1,2]");
    EXPECT_EQ(finish(child), 1);
    EXPECT_EQ(child.ReadAllStderr(), "qrn: decode stdin json: jsonvalue: cannot read array as an object\n");
  }
  {
    Child child(argv({}));
    child.Write(std::string(16'777'216, 'x'));
    child.WriteLine("");
    EXPECT_EQ(finish(child), 1);
    EXPECT_EQ(child.ReadAllStderr(), "qrn: read stdin: line too long (more than 16777215 bytes)\n");
  }
}

TEST(QrnProcessTest, QueuedRequestsAreAnsweredBeforeExit) {
  Child child(argv({}));
  for (int i = 0; i < 5; ++i) {
    child.WriteLine(R"({"type":"control_request","request_id":"q)" + std::to_string(i) +
                    R"(","request":{"subtype":"later"}})");
  }
  child.CloseStdin();
  for (int i = 0; i < 5; ++i) {
    auto reply = parse(child.ReadLine(10s));
    EXPECT_EQ(str(reply.Get("response").Get("request_id")), "q" + std::to_string(i));
    EXPECT_EQ(str(reply.Get("response").Get("error")), "unsupported control request subtype: later");
  }
  EXPECT_EQ(child.ReadLine(10s), std::nullopt);
  EXPECT_EQ(finish(child), 0);
}

// A turn that cannot reach a model: no provider URL answers (port 1 of the
// loopback) and no model is configured, so the loop refuses before a request.
// The home does not exist: the runs that use it keep no transcript.
std::vector<std::string> noModelEnv() {
  std::vector<std::string> env;
  for (const std::string& kv : platform::Environ()) {
    if (kv.starts_with("QUARN_") || kv.starts_with("DIREDIZAR_") || kv.starts_with("HOME=") ||
        kv.starts_with("MODEL=")) {
      continue;
    }
    env.push_back(kv);
  }
  env.push_back("DIREDIZAR_BASE_URL=http://127.0.0.1:1");
  env.push_back("HOME=/nonexistent");
  return env;
}

TEST(QrnProcessTest, WithoutAModelAUserTurnEndsWithAnErrorResult) {
  Child child(argv({"--no-session-persistence"}), ChildOptions{.env = noModelEnv()});
  child.WriteLine(R"({"type":"user","session_id":"s-7","message":{"role":"user","content":"hi"}})");
  auto result = parse(child.ReadLine(10s));
  while (!result.empty() && str(result.Get("type")) != "result") result = parse(child.ReadLine(10s));
  EXPECT_EQ(str(result.Get("type")), "result");
  EXPECT_EQ(str(result.Get("session_id")), "s-7");
  EXPECT_NE(jsonvalue::Stringify(result.Get("errors")).find("query: provider model is required"),
            std::string::npos);
  child.CloseStdin();
  EXPECT_EQ(child.ReadLine(10s), std::nullopt) << "the turn was answered: no synthetic result";
  EXPECT_EQ(finish(child), 0);
}

TEST(QrnProcessTest, PromptWordsStartTheFirstTurn) {
  Child child(argv({"-p", "hello", "there", "--no-session-persistence"}), ChildOptions{.env = noModelEnv()});
  auto result = parse(child.ReadLine(10s));
  while (!result.empty() && str(result.Get("type")) != "result") result = parse(child.ReadLine(10s));
  EXPECT_EQ(str(result.Get("type")), "result");
  child.CloseStdin();
  EXPECT_EQ(finish(child), 0);
}

TEST(QrnProcessTest, SigtermExitsAtOnce) {
  for (const std::string behaviour : {"reply", "hold"}) {
    SCOPED_TRACE(behaviour);
    Child child(argv({}, QRN_FAKE_BINARY), ChildOptions{.env = envWith({"QRN_FAKE_BEHAVIOUR=" + behaviour})});
    child.WriteLine(R"({"type":"user","session_id":"t"})");
    ASSERT_TRUE(child.ReadLine(10s).has_value()) << "the turn started";
    child.Signal(SIGTERM);
    EXPECT_EQ(finish(child), 0);
  }
}

TEST(QrnProcessTest, SigintInterruptsTheTurnAndServingGoesOn) {
  Child child(argv({}, QRN_FAKE_BINARY), ChildOptions{.env = envWith({"QRN_FAKE_BEHAVIOUR=hold"})});
  // Serving (so the signals are taken), and SIGINT with no session does nothing.
  child.WriteLine(R"({"type":"control_request","request_id":"ready","request":{"subtype":"interrupt"}})");
  EXPECT_EQ(str(parse(child.ReadLine(10s)).Get("response").Get("request_id")), "ready");
  child.Signal(SIGINT);
  for (int turn = 0; turn < 2; ++turn) {
    child.WriteLine(R"({"type":"user","session_id":"t"})");
    EXPECT_EQ(str(parse(child.ReadLine(10s)).Get("type")), "assistant");
    child.Signal(SIGINT);
    auto result = parse(child.ReadLine(10s));
    EXPECT_EQ(str(result.Get("type")), "result");
    EXPECT_EQ(str(result.Get("result")), "interrupted");
  }
  child.WriteLine(R"({"type":"control_request","request_id":"after","request":{"subtype":"interrupt"}})");
  EXPECT_EQ(str(parse(child.ReadLine(10s)).Get("response").Get("request_id")), "after");
  child.CloseStdin();
  EXPECT_EQ(child.ReadLine(10s), std::nullopt);
  EXPECT_EQ(finish(child), 0);
}

TEST(QrnProcessTest, SignalsDuringTheWayOutNeverEndTheProcess) {
  // Signals right up to the exit: one that lands after serving has ended
  // must not kill the process in place of its exit code.
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    for (int round = 0; round < 3; ++round) {
      Child child(argv({}, QRN_FAKE_BINARY), ChildOptions{.env = envWith({"QRN_FAKE_BEHAVIOUR=reply"})});
      child.WriteLine(R"({"type":"user","session_id":"s"})");
      ASSERT_TRUE(child.ReadLine(10s).has_value());
      child.CloseStdin();
      std::optional<int> code;
      for (int i = 0; i < 20000 && !code; ++i) {
        child.Signal(sig);
        code = child.Wait(std::chrono::milliseconds(i % 4 == 0 ? 1 : 0));
      }
      if (!code) code = child.Wait(20s);
      ASSERT_TRUE(code.has_value());
      EXPECT_EQ(*code, 0) << "ended by signal " << child.term_signal();
      EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(child.pid(), 5s));
    }
  }
}

TEST(QrnProcessTest, DuplicateLongRequestIsRefusedAndEndOfInputCancelsIt) {
  Child child(argv({}, QRN_FAKE_BINARY), ChildOptions{.env = envWith({"QRN_FAKE_BEHAVIOUR=dream"})});
  const std::string dream = R"({"type":"control_request","request_id":"d1","request":{"subtype":"run_auto_dream"}})";
  child.WriteLine(dream);
  child.WriteLine(dream);
  auto dup = parse(child.ReadLine(10s));
  EXPECT_EQ(str(dup.Get("response").Get("request_id")), "d1");
  EXPECT_EQ(str(dup.Get("response").Get("error")), "control request is already running");
  child.CloseStdin();
  auto first = parse(child.ReadLine(10s));
  EXPECT_EQ(str(first.Get("response").Get("error")), "context canceled");
  EXPECT_EQ(finish(child), 0);
}

// The end of input waits for the held turn; SIGTERM then ends it with the
// synthetic result.
TEST(QrnProcessTest, SigtermAfterTheEndOfInputWritesTheSyntheticResultOfThePendingTurn) {
  Child child(argv({}, QRN_FAKE_BINARY), ChildOptions{.env = envWith({"QRN_FAKE_BEHAVIOUR=hold"})});
  child.WriteLine(R"({"type":"user","session_id":"pending"})");
  EXPECT_EQ(str(parse(child.ReadLine(10s)).Get("type")), "assistant");
  child.CloseStdin();
  child.Signal(SIGTERM);
  auto result = parse(child.ReadLine(10s));
  EXPECT_EQ(str(result.Get("session_id")), "pending");
  EXPECT_EQ(jsonvalue::Stringify(result.Get("errors")), R"(["client: stream closed before result message"])");
  EXPECT_EQ(child.ReadLine(10s), std::nullopt);
  EXPECT_EQ(finish(child), 0);
}

// Every user line read before the end of input gets exactly one result
// line, however many are still queued when the input ends.
// Counts the result lines of a run by the "s<i>" session id of the user line
// they answer; every other line is counted apart.
struct Answers {
  std::vector<int> perLine;
  int unexpected = 0;
};

Answers readAnswers(Child& child, int lines, bool resultsOnly) {
  Answers a{std::vector<int>(static_cast<size_t>(lines), 0), 0};
  while (auto line = child.ReadLine(60s)) {
    auto o = parse(line);
    const std::string sid = str(o.Get("session_id"));
    if (str(o.Get("type")) != "result" || sid.size() < 2) {
      if (resultsOnly) ++a.unexpected;
      continue;
    }
    const int i = std::stoi(sid.substr(1));
    EXPECT_TRUE(i >= 0 && i < lines) << sid;
    if (i >= 0 && i < lines) ++a.perLine[static_cast<size_t>(i)];
  }
  return a;
}

std::string userLines(int lines) {
  std::string input;
  for (int i = 0; i < lines; ++i) {
    input += R"({"type":"user","session_id":"s)" + std::to_string(i) + R"(","message":{"role":"user","content":"hi"}})";
    input += '\n';
  }
  return input;
}

// The server's own accounting, over sessions that answer every turn at once.
TEST(QrnProcessTest, EveryUserLineIsAnsweredOnceAtEndOfInput) {
  quarn::testing::TempDir dir;
  for (const int lines : {1000, 10000}) {
    const std::string file = dir.WriteFile("lines-" + std::to_string(lines), userLines(lines)).string();
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(std::to_string(lines) + " lines, run " + std::to_string(run));
      // A pipe that ends once every line is in it, as a host piping a batch.
      Child child({"/bin/sh", "-c", "cat \"$1\" | \"$0\"", QRN_FAKE_BINARY, file},
                  ChildOptions{.env = envWith({"QRN_FAKE_BEHAVIOUR=reply"})});
      const Answers a = readAnswers(child, lines, true);
      EXPECT_EQ(child.last_read_status(), Child::ReadStatus::kEof);
      EXPECT_EQ(finish(child), 0);
      EXPECT_EQ(a.unexpected, 0);
      EXPECT_EQ(std::count(a.perLine.begin(), a.perLine.end(), 1), lines) << "one result per user line";
    }
  }
}

// A real session takes one turn at a time: a line that arrives while a turn
// runs ends that session (its pending turns get error results) and the next
// line gets a new one, so a burst is still answered line by line and the
// process never waits on a session that is gone.
TEST(QrnProcessTest, ABurstOfUserLinesIsAnsweredOnceEachByRealSessions) {
  quarn::testing::TempDir dir;
  constexpr int kLines = 40;
  const std::string file = dir.WriteFile("burst", userLines(kLines)).string();
  std::vector<std::string> env = noModelEnv();
  Child child({"/bin/sh", "-c", "cat \"$1\" | \"$0\" --no-session-persistence", QRN_BINARY, file},
              ChildOptions{.env = env});
  const Answers a = readAnswers(child, kLines, false);
  EXPECT_EQ(child.last_read_status(), Child::ReadStatus::kEof);
  EXPECT_EQ(finish(child), 0);
  EXPECT_EQ(std::count(a.perLine.begin(), a.perLine.end(), 1), kLines) << "one result per user line";
}

// A host that stops reading stdout cannot keep SIGTERM from ending the
// process: writers stuck on the full pipe are not waited for.
TEST(QrnProcessTest, SigtermEndsTheProcessWhileStdoutIsNotRead) {
  std::string big = R"({"model":"m","padding":")" + std::string(100000, 'p') + R"("})";
  Child child(argv({"--settings", big}, QRN_FAKE_BINARY), ChildOptions{.env = envWith({"QRN_FAKE_BEHAVIOUR=reply"})});
  // Serving, so that the signal is taken; stdout is not read after this.
  child.WriteLine(R"({"type":"control_request","request_id":"ready","request":{"subtype":"interrupt"}})");
  ASSERT_EQ(str(parse(child.ReadLine(20s)).Get("response").Get("request_id")), "ready");
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(child.WriteLine(R"({"type":"control_request","request_id":"g)" + std::to_string(i) +
                                R"(","request":{"subtype":"get_settings"}})"));
  }
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(child.WriteLine(R"({"type":"user","session_id":"u"})"));
  child.Signal(SIGTERM);
  auto code = child.Wait(3s);
  ASSERT_TRUE(code.has_value()) << "qrn still runs after SIGTERM";
  EXPECT_EQ(*code, 0) << "signal " << child.term_signal();
  EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(child.pid(), 5s));
}

int threadCount(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    (void)e;
    ++n;
  }
  return n;
}

// Long control requests run on a bounded pool: one past the bound is
// answered with an error at once, and the process goes on serving.
TEST(QrnProcessTest, LongControlRequestsBeyondTheBoundAreRefusedAtOnce) {
  Child child(argv({}, QRN_FAKE_BINARY), ChildOptions{.env = envWith({"QRN_FAKE_BEHAVIOUR=dream"})});
  constexpr int kRequests = 300;
  constexpr int kBound = 16;
  // The session first, so that every dream finds it.
  child.WriteLine(R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize"}})");
  ASSERT_EQ(str(parse(child.ReadLine(20s)).Get("response").Get("request_id")), "init");
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(child.WriteLine(R"({"type":"control_request","request_id":"d)" + std::to_string(i) +
                                R"(","request":{"subtype":"run_auto_dream"}})"));
  }
  std::map<std::string, std::string> replies;  // id -> error
  while (replies.size() < static_cast<size_t>(kRequests - kBound)) {
    auto reply = parse(child.ReadLine(20s));
    ASSERT_FALSE(reply.empty()) << "only " << replies.size() << " refusals";
    const std::string id = str(reply.Get("response").Get("request_id"));
    EXPECT_TRUE(replies.emplace(id, str(reply.Get("response").Get("error"))).second) << id;
    EXPECT_EQ(replies[id], "too many long-running control requests");
  }
  // Still serving: a plain request is answered while the long ones run.
  child.WriteLine(R"({"type":"control_request","request_id":"plain","request":{"subtype":"interrupt"}})");
  EXPECT_EQ(str(parse(child.ReadLine(20s)).Get("response").Get("request_id")), "plain");
  EXPECT_LE(threadCount(child.pid()), kBound + 12) << "one thread per request would be " << kRequests;

  child.CloseStdin();
  while (auto line = child.ReadLine(20s)) {
    const std::string id = str(parse(line).Get("response").Get("request_id"));
    EXPECT_TRUE(replies.emplace(id, str(parse(line).Get("response").Get("error"))).second) << id;
    EXPECT_EQ(replies[id], "context canceled");
  }
  EXPECT_EQ(replies.size(), static_cast<size_t>(kRequests)) << "one reply per request";
  EXPECT_EQ(finish(child), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
