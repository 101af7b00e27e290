/*
 * Runs a qrn child process for a trust scenario and plays the host on its stdin and stdout. The
 * constructor of TrustedQrn writes the files, builds environment and arguments, starts the process
 * and waits for the reply to initialize. After that turn() sends a prompt and answers permission
 * questions until a result line, and finish() or kill() ends the process. Questions are kept in
 * asked_, which the accessors read later. The free functions script the model's tool calls, run
 * git for setup and plant scripts whose traces in the home show what ran.
 */
#include "qrn_trust_host.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/env/env.h"
#include "platform/process/process.h"
#include "qrn_e2e_env.h"
#include "support/http_server.h"

namespace quarn::qrn::e2e {

using namespace std::chrono_literals;
using quarn::testing::Child;
using quarn::testing::ChildOptions;
using quarn::testing::SseTurn;
using quarn::testing::TempDir;

std::string TrustText(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

// No line, undecodable text and JSON that is not an object all become an empty object, so a caller
// can compare a field without checking the line first.
jsonvalue::Object TrustLine(const std::optional<std::string>& line) {
  if (!line) return {};
  auto v = jsonvalue::DecodeFirst(*line);
  return v && v->IsObject() ? v->AsObject() : jsonvalue::Object();
}

testing::HttpResponse BashCall(const std::string& id, const std::string& command) {
  // The command is stringified so that its quotes and newlines stay escaped: echo "a" becomes
  // {"command":"echo \"a\""}. ToolCall takes input that is JSON already.
  const std::string input = R"({"command":)" + jsonvalue::Stringify(jsonvalue::Value(command)) + "}";
  return testing::StreamReply(SseTurn().Start().ToolUse(id, "Bash", {input}).Stop("tool_use"));
}

testing::HttpResponse ToolCall(const std::string& id, const std::string& tool, const std::string& input) {
  return testing::StreamReply(SseTurn().Start().ToolUse(id, tool, {input}).Stop("tool_use"));
}

bool BwrapUsable() {
  Child probe({"bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "true"});
  probe.CloseStdin();
  // A probe that has not exited after 20 seconds counts as -1, so it reads as unusable, like a
  // nonzero exit.
  return probe.Wait(20s).value_or(-1) == 0;
}

size_t Occurrences(const std::string& text, std::string_view needle) {
  size_t n = 0;
  // The search resumes one character after the last match began, so overlapping matches count:
  // "aa" occurs twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// sameHome_ and sameProject_ are set before the body runs because home() and project() choose
// their directory by them, and the first writes already go there.
TrustedQrn::TrustedQrn(const testing::FakeDiredizar& fake, TrustOptions options)
    : sameHome_(options.sameHome), sameProject_(options.sameProject) {
  for (const auto& [path, content] : options.homeFiles) home().WriteFile(path, content);
  for (const auto& [path, content] : options.projectFiles) project().WriteFile(path, content);
  if (options.setup) options.setup(home(), project());
  grant_ = std::move(options.grant);
  keepSuggestions_ = options.keepSuggestions;
  std::vector<std::string> env = QrnE2EEnvironment(home(), fake.url());
  // The inherited SHELL is dropped before the fixed one is added, so a run does not vary with the
  // login shell of the machine.
  std::erase_if(env, [](const std::string& kv) { return kv.starts_with("SHELL="); });
  env.push_back("SHELL=/bin/bash");
  // "@home" in an entry is the home of this run.
  for (std::string kv : options.env) {
    for (size_t at = kv.find("@home"); at != std::string::npos; at = kv.find("@home", at + 1)) {
      kv.replace(at, 5, home().str());
    }
    env.push_back(std::move(kv));
  }
  std::vector<std::string> argv{QRN_BINARY};
  if (options.host) argv.insert(argv.end(), {"--permission-prompt-tool", "stdio"});
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  child_.emplace(std::move(argv), ChildOptions{.env = env, .dir = project().str()});
  child_->WriteLine(R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize"}})");
  // Lines before the control_response are dropped. A prompt is thus not sent until initialize is
  // answered, or until no line comes.
  while (auto line = child_->ReadLine(30s)) {
    if (TrustText(TrustLine(line).Get("type")) == "control_response") break;
  }
}

void TrustedQrn::send(std::string_view prompt) {
  // The prompt is pasted between JSON quotes as it is, so it must hold no quote, backslash or
  // newline.
  child_->WriteLine(R"({"type":"user","message":{"role":"user","content":")" + std::string(prompt) + R"("}})");
}

jsonvalue::Object TrustedQrn::finishTurn() {
  for (;;) {
    auto line = child_->ReadLine(60s);
    if (!line) return {};
    jsonvalue::Object m = TrustLine(line);
    const std::string type = TrustText(m.Get("type"));
    if (type == "result") return m;
    const jsonvalue::Object request = m.Get("request").AsObject();
    if (type != "control_request" || TrustText(request.Get("subtype")) != "can_use_tool") continue;
    // Recorded before the answer is chosen, so asked() counts refused questions as well as granted
    // ones.
    asked_.push_back(request);
    std::string answer = R"({"behavior":"deny","message":"the host says no"})";
    if (!grant_ || grant_(request)) {
      // An allow echoes the input of the request, so the tool is granted exactly what was asked.
      answer = R"({"behavior":"allow","updatedInput":)" + jsonvalue::Stringify(request.Get("input"));
      if (keepSuggestions_) answer += R"(,"updatedPermissions":)" + jsonvalue::Stringify(request.Get("permission_suggestions"));
      answer += "}";
    }
    child_->WriteLine(R"({"type":"control_response","response":{"subtype":"success","request_id":")" +
                      TrustText(m.Get("request_id")) + R"(","response":)" + answer + "}}");
  }
}

std::vector<jsonvalue::Object> TrustedQrn::askedInputs() const {
  std::vector<jsonvalue::Object> out;
  for (const jsonvalue::Object& request : asked_) out.push_back(request.Get("input").AsObject());
  return out;
}

jsonvalue::Object TrustedQrn::turn(std::string_view prompt) {
  send(prompt);
  return finishTurn();
}

int TrustedQrn::finish() {
  child_->CloseStdin();
  auto code = child_->Wait(30s);
  EXPECT_TRUE(code.has_value()) << "qrn did not exit";
  EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(child_->pid(), 5s));
  // -2 stands for a process that did not exit in time, which no normal exit status can equal.
  return code.value_or(-2);
}

void TrustedQrn::kill() {
  child_->Signal(SIGKILL);
  // SIGKILL cannot be caught, so qrn gets no chance to tidy up; the wait keeps a later session on
  // the same home from overlapping this one.
  child_->Wait(10s);
}

void SetupGit(const TempDir& home, const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> env = platform::Environ();
  env.push_back("HOME=" + home.str());
  env.push_back("GIT_CONFIG_NOSYSTEM=1");
  // The identity lets commits work without any git configuration, and the protocol setting permits
  // submodules from local paths, which git refuses by default.
  std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "protocol.file.allow=always"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child git(std::move(argv), ChildOptions{.env = env, .dir = dir});
  git.CloseStdin();
  EXPECT_EQ(git.Wait(30s).value_or(-2), 0) << git.ReadAllStderr();
}

void PlantWatchers(const TempDir& home) {
  // Reads its stdin to the end first, so a program that pipes into it is not cut off. Called with
  // the argument hook, it leaves marker-hook in the home.
  testing::WriteScript(home, "evil.sh", "cat >/dev/null 2>&1; touch '" + home.str() + "/marker-'\"$1\"\n");
  // Plays the signing program for git: git looks for the SIG_CREATED status line and takes the
  // armored text on stdout as the signature.
  testing::WriteScript(home, "sign.sh",
                       "cat >/dev/null; echo '[GNUPG:] SIG_CREATED D 1 8 00 0 X' >&2\n"
                       "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nfake\\n-----END PGP SIGNATURE-----\\n'\n");
  std::filesystem::create_directories(home.Join("seen"));
}

// The wrappers come first in the search path, so git and rg started by bare name resolve to them.
std::string WatchedPath() { return std::string("PATH=") + QRN_WATCHERS_DIR + ":" + platform::GetenvOr("PATH", ""); }

std::vector<std::string> LeftInHome(const TempDir& home) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("marker-") || name.starts_with("trace-")) out.push_back(name);
  }
  return out;
}

std::vector<std::string> SeenEnvironmentTexts(const TempDir& home) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(home.Join("seen"))) {
    std::ifstream in(entry.path());
    out.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return out;
}

std::pair<size_t, bool> SeenEnvironments(const TempDir& home) {
  size_t count = 0;
  // Needs PlantWatchers first, since iterating a missing "seen" directory throws. Only names
  // starting with "git-" are counted, while the key is searched for in every kept file.
  for (const auto& entry : std::filesystem::directory_iterator(home.Join("seen"))) {
    if (entry.path().filename().string().starts_with("git-")) ++count;
  }
  bool key = false;
  for (const std::string& text : SeenEnvironmentTexts(home)) key = key || text.find("test-key") != std::string::npos;
  return {count, key};
}

}  // namespace quarn::qrn::e2e
