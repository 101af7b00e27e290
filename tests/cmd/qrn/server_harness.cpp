/*
 * Drives a RuntimeServer from a test: the constructor wires a pipe and capturing callbacks to it,
 * Start runs it on a thread, and the test feeds lines in and waits for what comes out. The
 * callbacks and the runner store output, diagnostics and the final result under mu_, and changed_
 * wakes waiters on a new output line or the result. Finish only waits, so something must first end
 * the run, such as CloseInput or an error.
 */
#include "server_harness.h"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace quarn::qrn::testing {

using jsonvalue::Object;

namespace {
// An output line as an object; a line that is not one reads as empty.
Object decodeLine(std::string_view text) {
  auto v = jsonvalue::DecodeFirst(text);
  if (!v || !v->IsObject()) return Object();
  return v->AsObject();
}
}  // namespace

ServerHarness::ServerHarness(Settings settings) {
  // Close-on-exec keeps children from inheriting the write end, which would hold the input open
  // after CloseInput.
  if (::pipe2(in_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
  // Shared, so that copies of the sink go on with one count.
  auto counter = std::make_shared<size_t>(0);
  auto sink = [this, counter, failFrom = settings.failWritesFrom](std::string_view line) -> platform::Result<void> {
    std::lock_guard lock(mu_);
    // The count starts at 0: a limit of 0 fails the first write, a limit of 2 lets two through. A
    // failed line is not recorded and wakes nobody.
    if (failFrom && (*counter)++ >= *failFrom) return platform::Fail("write stdout: broken pipe");
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines_.push_back(std::move(text));
    changed_.notify_all();
    return {};
  };
  ServerConfig config;
  config.inputFd = in_[0];
  // Does not signal changed_, so a test must wait on something else before it reads Stderr.
  config.stderrLines = [this](std::string_view line) {
    std::lock_guard lock(mu_);
    stderr_.append(line);
  };
  config.writer = std::make_shared<JSONWriter>(sink);
  config.baseConfig = std::move(settings.cli);
  config.newSession = std::move(settings.factory);
  if (settings.shutDownAtEndOfInput) config.onWaitForTurns = [](RuntimeServer& s) { s.shutdownInBackground(); };
  server_ = std::make_unique<RuntimeServer>(std::move(config));
}

ServerHarness::~ServerHarness() {
  CloseInput();
  if (runner_.joinable()) runner_.join();
  // Members are destroyed in reverse order, so without this the server would outlive the mutex and
  // buffers its callbacks use.
  server_.reset();
  if (in_[0] >= 0) ::close(in_[0]);
}

void ServerHarness::Start() {
  runner_ = std::thread([this] {
    auto r = server_->run(platform::Context::Background());
    std::lock_guard lock(mu_);
    result_ = std::move(r);
    changed_.notify_all();
  });
}

bool ServerHarness::Write(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  std::string_view rest = data;
  while (!rest.empty()) {
    // A pipe may take part of a line, so the rest is sent in further writes.
    const ssize_t n = ::write(in_[1], rest.data(), rest.size());
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ServerHarness::CloseInput() {
  if (in_[1] >= 0) {
    ::close(in_[1]);
    // Makes a second call, such as the destructor's, do nothing.
    in_[1] = -1;
  }
}

platform::Result<void> ServerHarness::Finish(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, limit, [&] { return result_.has_value(); })) {
    ADD_FAILURE() << "run() did not return";
    return platform::Fail("timeout");
  }
  return *result_;
}

bool ServerHarness::Finished() const {
  std::lock_guard lock(mu_);
  return result_.has_value();
}

std::vector<std::string> ServerHarness::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<Object> ServerHarness::Objects() const {
  std::vector<Object> out;
  // A line that does not decode still gives an entry, so indexes match Lines().
  for (const std::string& l : Lines()) out.push_back(decodeLine(l));
  return out;
}

std::vector<Object> ServerHarness::OfType(std::string_view type) const {
  std::vector<Object> out;
  for (Object& o : Objects()) {
    if (jsonvalue::StringValue(o.Get("type")) == type) out.push_back(std::move(o));
  }
  return out;
}

std::string ServerHarness::Stderr() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

std::optional<Object> ServerHarness::WaitFor(const std::function<bool(const Object&)>& pred,
                                             std::chrono::milliseconds limit, size_t fromLine) {
  std::unique_lock lock(mu_);
  std::optional<Object> found;
  // Kept across wake-ups, so each line is tested once. |pred| runs with mu_ held and must not call
  // back into the harness.
  size_t seen = fromLine;
  changed_.wait_for(lock, limit, [&] {
    for (; seen < lines_.size(); ++seen) {
      Object o = decodeLine(lines_[seen]);
      if (pred(o)) {
        found = std::move(o);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<Object> ServerHarness::WaitReply(std::string_view id, std::chrono::milliseconds limit) {
  // Matches error replies too. A reused id would find the earlier reply.
  return WaitFor(
      [&](const Object& o) {
        return jsonvalue::StringValue(o.Get("type")) == "control_response" &&
               jsonvalue::StringValue(o.Get("response").Get("request_id")) == id;
      },
      limit);
}

bool ServerHarness::WaitShutdown(std::chrono::milliseconds limit) {
  // The limit covers the wait for closing to begin, not waitShutdown itself.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!server_->closing()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->waitShutdown();
  return true;
}

void ServerHarness::Barrier() {
  // A fresh id each time keeps an earlier barrier's reply from matching.
  const std::string id = "barrier-" + std::to_string(++barriers_);
  Write(R"({"type":"control_request","request_id":")" + id + R"(","request":{"subtype":"barrier"}})");
  EXPECT_TRUE(WaitReply(id).has_value()) << "no reply to " << id;
}

}  // namespace quarn::qrn::testing
