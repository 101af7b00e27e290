/*
 * Starts the built qrn binary as a child process in a filtered environment and exchanges JSON
 * lines with it, while a fake server plays the model and records the requests it gets. A scenario
 * queues model replies on the fake before the turn that needs them, constructs a host, writes
 * lines to the child, reads up to a result or control response, then closes stdin and calls
 * Finish. The readers share one output stream, so a line skipped by one is gone for the next. What
 * a tool returned is looked up in the fake's recorded requests, not in the child's output.
 */
#include "qrn_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/env/env.h"

namespace quarn::qrn::e2e {

using quarn::testing::Child;
using quarn::testing::ChildOptions;

// The text is spliced in without JSON escaping, so it must hold no quotes, backslashes or line
// breaks.
std::string UserLine(std::string_view text) {
  return R"({"type":"user","message":{"role":"user","content":")" + std::string(text) + R"("}})";
}

// A missing line, undecodable text and a non-object all give the same null object. Callers that
// must tell the end of output from a stray line have to test the optional before parsing, as
// NextResult does.
jsonvalue::Object ParseLine(const std::optional<std::string>& line) {
  if (!line) return {};
  auto v = jsonvalue::DecodeFirst(*line);
  return v && v->IsObject() ? v->AsObject() : jsonvalue::Object();
}

std::string Str(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

// Joins the text blocks in order with no separator, so "ab" and "c" give "abc"; blocks of other
// types, such as tool_use, are skipped.
std::string AssistantText(const jsonvalue::Object& m) {
  std::string text;
  for (const jsonvalue::Value& block : m.Get("message").AsObject().Get("content").AsList().Items()) {
    if (Str(block.AsObject().Get("type")) == "text") text += Str(block.AsObject().Get("text"));
  }
  return text;
}

QrnHost::QrnHost(const quarn::testing::FakeDiredizar& fake, HostOptions options)
    : QrnHost(fake, std::make_shared<quarn::testing::TempDir>(), std::make_shared<quarn::testing::TempDir>(),
              std::move(options)) {}

// Sharing the directories lets this run find what the earlier one left in them; the files in the
// new options are written on top.
QrnHost::QrnHost(const quarn::testing::FakeDiredizar& fake, const QrnHost& earlier, HostOptions options)
    : QrnHost(fake, earlier.home_, earlier.project_, std::move(options)) {}

QrnHost::QrnHost(const quarn::testing::FakeDiredizar& fake, std::shared_ptr<quarn::testing::TempDir> home,
                 std::shared_ptr<quarn::testing::TempDir> project, HostOptions options)
    : home_(std::move(home)), project_(std::move(project)) {
  std::vector<std::string> env;
  // Keys, model choices and proxies of the machine running the tests would otherwise reach the
  // child and could steer it away from the fake. Only the part before "=" is tested, so
  // HTTPS_PROXY=x goes because of its name, while a value that mentions PROXY does not matter.
  for (const std::string& kv : platform::Environ()) {
    std::string name = kv.substr(0, kv.find('='));
    if (name.starts_with("QUARN_") || name.starts_with("DIREDIZAR_") || name.starts_with("OPENAI_") ||
        name == "HOME" || name == "TMPDIR" || name == "MODEL" || name.find("PROXY") != std::string::npos ||
        name.find("proxy") != std::string::npos) {
      continue;
    }
    env.push_back(kv);
  }
  env.push_back("HOME=" + home_->str());
  // Temporary files (the shell snapshots among them) go with the home.
  if (std::none_of(options.env.begin(), options.env.end(),
                   [](const std::string& kv) { return kv.starts_with("TMPDIR="); })) {
    // The directory has to exist before the child tries to create files in it. A scenario that
    // passes its own TMPDIR must provide that directory itself.
    std::filesystem::create_directories(home_->Join("tmp"));
    env.push_back("TMPDIR=" + home_->Join("tmp").string());
  }
  env.push_back("QUARN_MANAGED_SETTINGS_PATH=" + home_->Join("managed.json").string());
  env.push_back("DIREDIZAR_BASE_URL=" + (options.baseURL.empty() ? fake.url() : options.baseURL));
  env.push_back("DIREDIZAR_API_KEY=test-key");
  // Inherited model variables were dropped above, so withModel = false leaves the child with no
  // DIREDIZAR_MODEL unless options.env names one.
  if (options.withModel) env.push_back(std::string("DIREDIZAR_MODEL=") + kModel);
  // Auto memory keeps its store in the project and lists its skill in every
  // first request: scenarios that name no store run without it.
  if (std::none_of(options.env.begin(), options.env.end(),
                   [](const std::string& kv) { return kv.starts_with("QUARN_MEMORY_DIR="); })) {
    env.push_back("QUARN_DISABLE_AUTO_MEMORY=1");
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  for (const auto& [relative, content] : options.projectFiles) project_->WriteFile(relative, content);
  for (const auto& [relative, content] : options.homeFiles) home_->WriteFile(relative, content);
  if (options.beforeStart) options.beforeStart(*home_, *project_);
  std::vector<std::string> argv{QRN_BINARY};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // The child is held in an optional so that its construction can wait until here, when the
  // environment, the files and beforeStart are done.
  child_.emplace(std::move(argv), ChildOptions{.env = env, .dir = project_->str()});
}

jsonvalue::Object QrnHost::NextResult(std::vector<jsonvalue::Object>* before, std::chrono::milliseconds limit) {
  for (;;) {
    // The limit applies to each read, not to the whole call, so a child that keeps printing can
    // hold this loop longer than the limit.
    auto line = child_->ReadLine(limit);
    if (!line) return {};
    jsonvalue::Object m = ParseLine(line);
    if (Str(m.Get("type")) == "result") return m;
    if (before) before->push_back(m);
  }
}

jsonvalue::Object QrnHost::ControlResponse(std::string_view id, std::chrono::milliseconds limit) {
  for (;;) {
    auto line = child_->ReadLine(limit);
    if (!line) {
      ADD_FAILURE() << "no reply to " << id;
      return {};
    }
    jsonvalue::Object m = ParseLine(line);
    jsonvalue::Object response = jsonvalue::MapValue(m.Get("response"));
    // Both the type and the id must match, so replies to other requests are passed over. A result
    // line read on the way is dropped too and cannot be fetched later with NextResult.
    if (Str(m.Get("type")) == "control_response" && Str(response.Get("request_id")) == id) return response;
  }
}

std::vector<jsonvalue::Object> QrnHost::ReadAll(std::chrono::milliseconds limit) {
  std::vector<jsonvalue::Object> lines;
  while (auto line = child_->ReadLine(limit)) lines.push_back(ParseLine(line));
  // ReadLine also comes back empty when the limit passes; the status separates a finished stream
  // from a child that merely went quiet.
  EXPECT_EQ(child_->last_read_status(), Child::ReadStatus::kEof) << "qrn's output did not end";
  return lines;
}

int QrnHost::Finish(std::chrono::milliseconds limit) {
  auto code = child_->Wait(limit);
  EXPECT_TRUE(code.has_value()) << "qrn did not exit";
  // A background process left in qrn's group fails the test even when qrn itself exited with 0.
  // This wait comes on top of the limit.
  EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(child_->pid(), std::chrono::seconds(5)));
  // With no exit code the caller gets -2, so its comparison with 0 fails as well.
  return code.value_or(-2);
}

void WriteEarlierSessionTranscript(const quarn::testing::TempDir& home, const quarn::testing::TempDir& project) {
  // The key must equal the directory name qrn derives from its project path, so symbolic links are
  // resolved first. Each character that is not alphanumeric then becomes a dash: /tmp/a_b.c gives
  // -tmp-a-b-c. canonical throws if the project directory does not exist.
  std::string key = std::filesystem::canonical(project.path()).string();
  for (char& c : key) {
    // The cast is needed because isalnum is undefined for negative char values, which bytes
    // outside ASCII can have.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  const std::string dir = home.Join(".quarn/projects/" + key).string();
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/0b7c7a6e-1111-4222-8333-944445555666.jsonl")
      << R"({"type":"user","message":{"role":"user","content":"earlier"}})" << "\n";
}

std::vector<jsonvalue::Object> OfType(const std::vector<jsonvalue::Object>& lines, std::string_view type) {
  std::vector<jsonvalue::Object> out;
  for (const auto& m : lines) {
    if (Str(m.Get("type")) == type) out.push_back(m);
  }
  return out;
}

std::string ToolResultText(const quarn::testing::FakeDiredizar& fake, std::string_view toolUseID) {
  // Later requests repeat the conversation so far, so one result can occur in several of them; the
  // first occurrence is returned.
  for (const auto& request : fake.Requests()) {
    for (const jsonvalue::Value& message : request.body.AsObject().Get("messages").AsList().Items()) {
      const jsonvalue::Value& content = message.AsObject().Get("content");
      if (!content.IsList()) continue;
      for (const jsonvalue::Value& block : content.AsList().Items()) {
        const jsonvalue::Object& b = block.AsObject();
        if (Str(b.Get("type")) != "tool_result" || Str(b.Get("tool_use_id")) != toolUseID) continue;
        const jsonvalue::Value& c = b.Get("content");
        // A result's content is either a plain string or a list of parts, whose texts are joined
        // without a separator.
        if (c.IsString()) return Str(c);
        std::string text;
        for (const jsonvalue::Value& part : c.AsList().Items()) text += Str(part.AsObject().Get("text"));
        return text;
      }
    }
  }
  return "";
}

LoopbackListener::LoopbackListener() {
  // Non-blocking, so that connected() returns at once when nobody is waiting; close-on-exec, so
  // that a child started later does not inherit the socket.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, which makes the kernel pick a free one; getsockname then reads
  // back which.
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd_, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

bool LoopbackListener::connected() const {
  // Each call takes one waiting connection off the queue, so a second call returns false unless
  // another client has connected. An accept error also counts as no connection.
  const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  ::close(c);
  return true;
}

void EnqueueToolCall(quarn::testing::FakeDiredizar& fake, const std::string& toolUseID, std::string_view tool,
                     const std::string& input) {
  quarn::testing::SseTurn t;
  t.Start().ToolUse(toolUseID, std::string(tool), {input}).Stop("tool_use");
  fake.Enqueue(quarn::testing::StreamReply(t));
  // Once the tool has run, qrn sends its result in a further request, and this reply answers it
  // and ends the turn.
  fake.Enqueue(quarn::testing::StreamReply(quarn::testing::SseTurn::TextTurn({"done"})));
}

CallOutcome RunTurnAnsweringNo(QrnHost& host, const std::string& toolUseID) {
  CallOutcome out;
  host.child().WriteLine(UserLine("go"));
  for (;;) {
    auto line = host.child().ReadLine(std::chrono::seconds(30));
    if (!line) {
      ADD_FAILURE() << "no result for " << toolUseID;
      return out;
    }
    const jsonvalue::Object m = ParseLine(line);
    const std::string type = Str(m.Get("type"));
    if (type == "control_request" && Str(m.Get("request").AsObject().Get("subtype")) == "can_use_tool") {
      // Set by a question about any tool, while denied looks for toolUseID alone. Together they
      // tell a refusal by the host from one made without asking it.
      out.asked = true;
      host.child().WriteLine(R"({"type":"control_response","response":{"subtype":"success","request_id":")" +
                             Str(m.Get("request_id")) +
                             R"(","response":{"behavior":"deny","message":"host says no"}}})");
    }
    if (type != "result") continue;
    for (const jsonvalue::Value& d : m.Get("permission_denials").AsList().Items()) {
      if (Str(d.AsObject().Get("tool_use_id")) == toolUseID) out.denied = true;
    }
    return out;
  }
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace quarn::qrn::e2e
