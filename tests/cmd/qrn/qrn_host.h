#pragma once

// The built qrn as a host drives it in the end-to-end scenarios: an
// environment that names only the fake Diredizar server, a key and a model,
// a home and a project directory of its own, and readers of its lines.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "support/child.h"
#include "support/fake_diredizar.h"
#include "support/temp_dir.h"

namespace quarn::qrn::e2e {

inline constexpr const char* kModel = "zadivo-mezzo-4-6";
inline constexpr const char* kInitialize =
    R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize"}})";

std::string UserLine(std::string_view text);
jsonvalue::Object ParseLine(const std::optional<std::string>& line);
std::string Str(const jsonvalue::Value& v);
std::string AssistantText(const jsonvalue::Object& m);

struct HostOptions {
  std::vector<std::string> args;  // after the program name
  // "K=V", after the defaults: the last entry of a name wins (the child's
  // environment keeps the last of each name), so these override them.
  std::vector<std::string> env;
  std::string baseURL;            // empty: the fake's
  bool withModel = true;
  // Files written under the project directory before qrn starts: relative
  // path and content.
  std::vector<std::pair<std::string, std::string>> projectFiles;
  // The same under the home directory.
  std::vector<std::pair<std::string, std::string>> homeFiles;
  // Runs after the files are written, before qrn starts.
  std::function<void(const quarn::testing::TempDir& home, const quarn::testing::TempDir& project)> beforeStart;
};

class QrnHost {
 public:
  QrnHost(const quarn::testing::FakeDiredizar& fake, HostOptions options = {});
  // A later qrn of the same user and project (a resume): the home and
  // project directories are |earlier|'s, kept while either host lives.
  QrnHost(const quarn::testing::FakeDiredizar& fake, const QrnHost& earlier, HostOptions options = {});

  quarn::testing::Child& child() { return *child_; }
  const quarn::testing::TempDir& home() const { return *home_; }
  const quarn::testing::TempDir& project() const { return *project_; }

  // Lines up to and including the next result; the others are kept in order.
  // Null when the output ends first.
  jsonvalue::Object NextResult(std::vector<jsonvalue::Object>* before = nullptr,
                               std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The "response" of the control response to request |id|; the lines
  // before it are skipped. Null (and a failure) when the output ends first.
  jsonvalue::Object ControlResponse(std::string_view id, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Every line until standard output ends.
  std::vector<jsonvalue::Object> ReadAll(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The exit code; fails the test when qrn or its group outlives |limit|.
  int Finish(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  QrnHost(const quarn::testing::FakeDiredizar& fake, std::shared_ptr<quarn::testing::TempDir> home,
          std::shared_ptr<quarn::testing::TempDir> project, HostOptions options);

  std::shared_ptr<quarn::testing::TempDir> home_;
  std::shared_ptr<quarn::testing::TempDir> project_;
  std::optional<quarn::testing::Child> child_;
};

// Polls |done| every 20 ms until it holds (true) or |limit| passes (false).
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The lines of |lines| whose "type" is |type|.
std::vector<jsonvalue::Object> OfType(const std::vector<jsonvalue::Object>& lines, std::string_view type);

// Writes one earlier session's transcript into the transcript directory of
// |project| under |home|, so that a consolidation's session gate opens.
void WriteEarlierSessionTranscript(const quarn::testing::TempDir& home, const quarn::testing::TempDir& project);

// The text of the tool_result for |toolUseID| in any request |fake| received;
// empty when there is none.
std::string ToolResultText(const quarn::testing::FakeDiredizar& fake, std::string_view toolUseID);

// A TCP listener on the loopback interface that tells whether anyone
// connected to it.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int port() const { return port_; }
  // A connection was waiting; it is accepted and closed.
  bool connected() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Scripts one model turn that calls |tool| with |input| (a JSON object
// text) as |toolUseID|, and the text turn that follows its result.
void EnqueueToolCall(quarn::testing::FakeDiredizar& fake, const std::string& toolUseID, std::string_view tool,
                     const std::string& input);

// What one user turn saw of a call: whether the host was asked, whether
// the result listed the call among its permission denials.
struct CallOutcome {
  bool asked = false;
  bool denied = false;
};
// Runs one user turn and answers every permission question "no".
CallOutcome RunTurnAnsweringNo(QrnHost& host, const std::string& toolUseID);

}  // namespace quarn::qrn::e2e
