// Background subagents through the qrn binary: the parent and the child
// talk to the same fake Diredizar server (the child is told apart by its
// agent's prompt). The host sees the run's task lines, a message wakes the
// finished agent into a new run, a stop ends a stalled run for good, and a
// resumed session finds the agent stopped.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/regex/regex.h"
#include "qrn_host.h"
#include "session/paths.h"
#include "support/temp_dir.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::DiredizarRequest;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;
namespace fs = std::filesystem;

// The prompt text doubles as the marker that isChild searches for in a request's system prompt.
// Change one without the other and a child's request falls through to the parent's branches of the
// handler.
constexpr const char* kAgents = R"({"helper": {"description": "Helps", "prompt": "You help."}})";

// This is the whole request as JSON text, with quotes and newlines inside strings escaped. A
// search for an id in its own quotes, such as "\"toolu_bg\"", therefore matches a complete JSON
// string and not a mention inside a longer text.
std::string bodyText(const DiredizarRequest& r) { return jsonvalue::Stringify(r.body); }
bool isChild(const DiredizarRequest& r) {
  return jsonvalue::Stringify(r.body.AsObject().Get("system")).find("You help.") != std::string::npos;
}
// A request carries the conversation so far, so a match means that something has happened by now,
// not that it is the newest message. The handlers use this in place of a state variable: once a
// tool call's id is in the body, that call has been made.
bool has(const DiredizarRequest& r, std::string_view what) { return bodyText(r).find(what) != std::string::npos; }

// One streamed turn with a single tool call. The id must be unique within a test, because the
// handlers recognise finished steps by it and ToolResultText looks results up by it.
quarn::testing::HttpResponse call(std::string id, std::string name, std::string input) {
  return quarn::testing::StreamReply(
      SseTurn().Start("msg_" + id).ToolUse(id, std::move(name), {std::move(input)}).Stop("tool_use"));
}
quarn::testing::HttpResponse say(std::string text) {
  return quarn::testing::StreamReply(SseTurn::TextTurn({std::move(text)}));
}

// The prompt in this input is checked again after the wake, where the second child request must
// still contain "Count the files here".
constexpr const char* kLaunch =
    R"({"description":"Count files","prompt":"Count the files here","subagent_type":"helper","run_in_background":true})";

// The parent gets SendMessage and TaskStop along with Agent, so a child request that lacks these
// names shows that the child's list is narrower than the parent's.
HostOptions backgroundOptions() {
  HostOptions options;
  options.args = {"--agents",        kAgents, "--allowed-tools", "Agent,SendMessage,TaskStop,TaskOutput",
                  "--tools", "Agent,SendMessage,TaskStop,TaskOutput"};
  return options;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes the launch answer as plain text, with real newlines, so the pattern can be anchored at its
// start. A match has two entries, the whole match and the id; anything else gives an empty string,
// which the tests assert against before they use the id.
std::string agentIDOf(const std::string& launched) {
  const auto m = platform::Regex::MustCompile(R"(^Async agent launched successfully\.\nagentId: (agent-[0-9a-f]{32}) )")
                     .FindStringSubmatch(launched);
  return m.size() == 2 ? m[1] : "";
}

bool isTaskLine(const jsonvalue::Object& m, std::string_view subtype, std::string_view taskID) {
  return Str(m.Get("type")) == "system" && Str(m.Get("subtype")) == subtype && Str(m.Get("task_id")) == taskID;
}

// Reads lines into |lines| until |done| holds for one of them (those read
// before count too); false when the output ends or |limit| passes first.
bool readUntil(QrnHost& qrn, std::vector<jsonvalue::Object>& lines,
               const std::function<bool(const jsonvalue::Object&)>& done, std::chrono::milliseconds limit = 30s) {
  // NextResult may already have put the wanted line into the list, and waiting for a new one would
  // then time out. Because of this replay, a predicate that counts starts from the first line of
  // the list on each call.
  for (const auto& m : lines) {
    if (done(m)) return true;
  }
  // The deadline is fixed once and each read gets only what is left of it, so a steady flow of
  // unrelated lines can't stretch the wait beyond the limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto line = qrn.child().ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now()));
    if (!line) return false;
    lines.push_back(ParseLine(line));
    if (done(lines.back())) return true;
  }
  return false;
}

// Counts only what has been read into the list so far. A count of zero or one says nothing about
// lines still waiting in the output, so read up to a known line first.
size_t countTaskLines(const std::vector<jsonvalue::Object>& lines, std::string_view subtype, std::string_view id) {
  size_t n = 0;
  for (const auto& m : lines) n += isTaskLine(m, subtype, id) ? 1 : 0;
  return n;
}

// Filters by the agent's prompt and keeps the order of the recorded requests, so index 0 is the
// first run and index 1 the woken one.
std::vector<DiredizarRequest> childRequests(const FakeDiredizar& fake) {
  std::vector<DiredizarRequest> out;
  for (const auto& r : fake.Requests()) {
    if (isChild(r)) out.push_back(r);
  }
  return out;
}

std::vector<std::string> toolNames(const DiredizarRequest& r) {
  std::vector<std::string> out;
  for (const jsonvalue::Value& t : jsonvalue::SliceValue(r.body.AsObject().Get("tools"))) {
    out.push_back(Str(jsonvalue::MapValue(t).Get("name")));
  }
  return out;
}

// The path depends on the home, the project and the session id together, so it has to be built
// from the same host that ran the session.
fs::path metadataDir(const QrnHost& qrn, const std::string& sessionID) {
  return fs::path(session::SessionArtifactsDir(qrn.home().Join(".quarn").string(), qrn.project().str(), sessionID)) /
         "subagents";
}

// Takes the first init line and gives an empty string when none has been read. The lines passed in
// must include those from the session's first turn.
std::string sessionIDOf(const std::vector<jsonvalue::Object>& lines) {
  for (const auto& m : lines) {
    if (Str(m.Get("type")) == "system" && Str(m.Get("subtype")) == "init") return Str(m.Get("session_id"));
  }
  return "";
}

TEST(QrnBackgroundAgentTest, LaunchNotifyAndWakeWithAMessage) {
  FakeDiredizar fake;
  // Replies are chosen by content and not from a queue, because parent and child requests may
  // arrive in either order. "follow up" is tested before "toolu_bg": the second turn's requests
  // contain both, and the other order would answer "launched" again.
  fake.SetHandler([&](const DiredizarRequest& r) {
    if (isChild(r)) return say(has(r, "now count the dirs") ? "3 dirs" : "7 files");
    if (has(r, "follow up")) {
      if (!has(r, "\"toolu_send\"")) {
        // The id is searched in the JSON text, where the newline before "agentId" is escaped, so
        // this pattern has no anchor, unlike the one in agentIDOf. Without a match the call goes
        // out to "?", and the later check of the tool result fails.
        const auto m = platform::Regex::MustCompile(R"(agentId: (agent-[0-9a-f]{32}) )").FindStringSubmatch(bodyText(r));
        return call("toolu_send", "SendMessage",
                    R"({"to":")" + (m.size() == 2 ? m[1] : std::string("?")) + R"(","message":"now count the dirs"})");
      }
      return say("sent");
    }
    if (!has(r, "\"toolu_bg\"")) return call("toolu_bg", "Agent", kLaunch);
    return say("launched");
  });
  QrnHost qrn(fake, backgroundOptions());
  qrn.child().WriteLine(UserLine("count in the background"));
  std::vector<jsonvalue::Object> lines;
  jsonvalue::Object result = qrn.NextResult(&lines);
  EXPECT_EQ(Str(result.Get("result")), "launched");
  // Reads the tool result as the fake server received it, which is the text a model would see.
  const std::string launched = ToolResultText(fake, "toolu_bg");
  const std::string id = agentIDOf(launched);
  ASSERT_FALSE(id.empty()) << launched;
  const std::string sid = sessionIDOf(lines);
  ASSERT_FALSE(sid.empty());

  ASSERT_TRUE(readUntil(qrn, lines, [&](const jsonvalue::Object& m) { return isTaskLine(m, "task_notification", id); }));
  EXPECT_EQ(countTaskLines(lines, "task_started", id), 1u);
  // More than one task_updated line may exist for the agent, so the loop accepts any single line
  // that has both the status and the flag. The two values must come from the same patch.
  bool running = false;
  for (const auto& m : lines) {
    if (!isTaskLine(m, "task_updated", id)) continue;
    const jsonvalue::Object patch = jsonvalue::MapValue(m.Get("patch"));
    running = running || (Str(patch.Get("status")) == "running" && patch.Get("is_backgrounded").IsBool() &&
                          patch.Get("is_backgrounded").AsBool());
  }
  EXPECT_TRUE(running) << "a task_updated line with status running, backgrounded";
  jsonvalue::Object note;
  for (const auto& m : lines) {
    if (isTaskLine(m, "task_notification", id)) note = m;
  }
  EXPECT_EQ(Str(note.Get("status")), "completed") << jsonvalue::Stringify(jsonvalue::Value(note));
  const std::string output = readFile(Str(note.Get("output_file")));
  EXPECT_TRUE(output.starts_with("Headless Agent task initialized.\nagentId: " + id)) << output;
  // The file has to end right after the child's text, with no newline behind it. The same ending
  // check with "3 dirs" follows after the wake.
  EXPECT_TRUE(output.ends_with("--- final output ---\n7 files")) << output;

  // The background child is offered no Agent tool, only what a background
  // agent may use.
  auto children = childRequests(fake);
  // One request means that the first run was a single turn. The later count of two depends on
  // this, since it takes the second request to be the woken run.
  ASSERT_EQ(children.size(), 1u);
  for (const std::string& name : toolNames(children[0])) {
    EXPECT_NE(name, "Agent");
    EXPECT_NE(name, "SendMessage");
    EXPECT_NE(name, "TaskStop");
  }

  // A message to the finished agent wakes it into a new run.
  qrn.child().WriteLine(UserLine("follow up"));
  result = qrn.NextResult(&lines);
  EXPECT_EQ(Str(result.Get("result")), "sent");
  EXPECT_EQ(ToolResultText(fake, "toolu_send"), "Message queued for " + id + ".");
  // The replay in readUntil brings this to 1 for the first run's notification, and the woken run's
  // makes it 2. Waiting for just one would succeed at once on the old line.
  size_t notes = 0;
  ASSERT_TRUE(readUntil(qrn, lines, [&](const jsonvalue::Object& m) {
    notes += isTaskLine(m, "task_notification", id) ? 1 : 0;
    return notes >= 2;
  })) << "the woken run is announced again";
  children = childRequests(fake);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_TRUE(has(children[1], "now count the dirs"));
  EXPECT_TRUE(has(children[1], "Count the files here")) << "the new run carries the earlier conversation";
  EXPECT_EQ(countTaskLines(lines, "task_started", id), 1u) << "no second task_started";
  // The path comes from the first run's notification, so this also checks that the woken run's
  // output ends up in the same file.
  EXPECT_TRUE(readFile(Str(note.Get("output_file"))).ends_with("--- final output ---\n3 dirs"));

  // The agent's file beside the transcript, written atomically.
  const fs::path meta = metadataDir(qrn, sid) / ("agent-" + id + ".meta.json");
  struct stat st {};
  ASSERT_EQ(::stat(meta.c_str(), &st), 0) << meta;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  // The whole directory listing is compared with the one expected name, so a leftover file under
  // any other name fails the test.
  for (const auto& e : fs::directory_iterator(meta.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{meta.filename().string()}) << "no temporary file is left";
  auto file = jsonvalue::DecodeStrict(readFile(meta));
  ASSERT_TRUE(file && file->IsObject());
  EXPECT_EQ(jsonvalue::IntValue(file->AsObject().Get("version")), 1);
  EXPECT_FALSE(Str(file->AsObject().Get("updatedAt")).empty());
  EXPECT_EQ(Str(jsonvalue::MapValue(file->AsObject().Get("task")).Get("status")), "completed");
  // End of input is what lets the process finish by itself. Finish comes after it and expects exit
  // code 0.
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnBackgroundAgentTest, StopEndsAStalledRunForGood) {
  FakeDiredizar fake;
  // Guards the two time points, which the server's handler writes and the test body reads.
  std::mutex mu;
  std::chrono::steady_clock::time_point stopAsked;
  std::chrono::steady_clock::time_point stopAnswered;
  fake.SetHandler([&](const DiredizarRequest& r) {
    // The child's reply starts and then hangs until ReleaseStalls, so the agent is still running
    // when the stop arrives.
    if (isChild(r)) return quarn::testing::StallAfter(SseTurn::TextTurn({"never", "ends"}), 1);
    if (has(r, "stop it")) {
      std::lock_guard lock(mu);
      if (!has(r, "\"toolu_stop\"")) {
        const auto m = platform::Regex::MustCompile(R"(agentId: (agent-[0-9a-f]{32}) )").FindStringSubmatch(bodyText(r));
        // Taken just before the TaskStop call is sent. The other time is taken when the request
        // with its result comes back, so the difference covers the tool's run and not the earlier
        // turns.
        stopAsked = std::chrono::steady_clock::now();
        return call("toolu_stop", "TaskStop", R"({"task_id":")" + (m.size() == 2 ? m[1] : std::string("?")) + R"("})");
      }
      stopAnswered = std::chrono::steady_clock::now();
      return say("stopped it");
    }
    if (!has(r, "\"toolu_bg\"")) return call("toolu_bg", "Agent", kLaunch);
    return say("launched");
  });
  QrnHost qrn(fake, backgroundOptions());
  qrn.child().WriteLine(UserLine("go"));
  std::vector<jsonvalue::Object> lines;
  qrn.NextResult(&lines);
  const std::string id = agentIDOf(ToolResultText(fake, "toolu_bg"));
  ASSERT_FALSE(id.empty());
  const std::string sid = sessionIDOf(lines);
  // Without this wait the stop could come before the child's request has reached the server, and
  // the test would no longer cover a run that hangs in the middle of a reply.
  ASSERT_TRUE(fake.WaitForStalls(1, 30s));

  qrn.child().WriteLine(UserLine("stop it"));
  jsonvalue::Object result = qrn.NextResult(&lines);
  EXPECT_EQ(Str(result.Get("result")), "stopped it");
  {
    std::lock_guard lock(mu);
    // The child never ends: only a stop that waits for it gets near this.
    EXPECT_LT(stopAnswered - stopAsked, 20s) << "TaskStop waited for the stalled run";
  }
  EXPECT_FALSE(ToolResultText(fake, "toolu_stop").empty());
  ASSERT_TRUE(readUntil(qrn, lines, [&](const jsonvalue::Object& m) { return isTaskLine(m, "task_notification", id); }));
  jsonvalue::Object note;
  for (const auto& m : lines) {
    if (isTaskLine(m, "task_notification", id)) note = m;
  }
  EXPECT_EQ(Str(note.Get("status")), "stopped");

  // The stalled request ends; nothing the run does later changes the record.
  fake.ReleaseStalls();
  // Here false is the wanted answer: within 1.5 seconds no notification with another status turns
  // up, among the old lines or the new ones. The count below then rules out a second "stopped"
  // line, which this predicate lets pass.
  EXPECT_FALSE(readUntil(qrn, lines,
                         [&](const jsonvalue::Object& m) {
                           return isTaskLine(m, "task_notification", id) && Str(m.Get("status")) != "stopped";
                         },
                         1500ms));
  EXPECT_EQ(countTaskLines(lines, "task_notification", id), 1u);
  // The id itself begins with "agent-", so the file name has the prefix twice: "agent-agent-" and
  // 32 hex digits, then ".meta.json".
  const fs::path meta = metadataDir(qrn, sid) / ("agent-" + id + ".meta.json");
  auto file = jsonvalue::DecodeStrict(readFile(meta));
  ASSERT_TRUE(file && file->IsObject()) << meta;
  // The file's word for this ending is "killed", while the notification for the same task says
  // "stopped". Both words are checked on purpose, so don't unify them in the test alone.
  EXPECT_EQ(Str(jsonvalue::MapValue(file->AsObject().Get("task")).Get("status")), "killed");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

// How the first session ends while its agent runs, and what its file then
// says: a session that can still write marks the agent stopped; after a
// SIGKILL the file still says "running" and the restore reads it stopped.
struct EndingCase {
  const char* name;
  int signal;  // 0: end of input
  // Expected in the file after the first process has ended and before any resume.
  const char* fileStatus;
};

TEST(QrnBackgroundAgentTest, ResumeFindsARunningAgentStopped) {
  const EndingCase cases[] = {
      {"end of input", 0, "stopped"},
      {"SIGTERM", SIGTERM, "stopped"},
      {"SIGKILL", SIGKILL, "running"},
  };
  // Each case runs two processes, one that is ended while its agent hangs and one that resumes
  // from a copy of its files. An ASSERT leaves the whole test, so the cases after a failed one
  // don't run.
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the inner block, like the two ids, because the second session needs them
    // after the first host and its server are gone.
    const quarn::testing::TempDir keep("qrn-bg-agent-keep-");
    std::string sid;
    std::string id;
    {
      FakeDiredizar fake;
      fake.SetHandler([&](const DiredizarRequest& r) {
        if (isChild(r)) return quarn::testing::StallAfter(SseTurn::TextTurn({"never", "ends"}), 1);
        if (!has(r, "\"toolu_bg\"")) return call("toolu_bg", "Agent", kLaunch);
        return say("launched");
      });
      QrnHost qrn(fake, backgroundOptions());
      qrn.child().WriteLine(UserLine("go"));
      std::vector<jsonvalue::Object> lines;
      qrn.NextResult(&lines);
      id = agentIDOf(ToolResultText(fake, "toolu_bg"));
      sid = sessionIDOf(lines);
      ASSERT_FALSE(id.empty());
      ASSERT_TRUE(fake.WaitForStalls(1, 30s));
      if (c.signal == 0) {
        qrn.child().CloseStdin();
        EXPECT_EQ(qrn.Finish(), 0);
      } else {
        ASSERT_TRUE(qrn.child().Signal(c.signal));
        // The exit value is not checked here, since a process killed by a signal has no normal
        // exit code to compare with 0.
        qrn.Finish();
      }
      // Released only after the process has ended. Earlier, the child's reply could finish and the
      // file could record a normal end.
      fake.ReleaseStalls();
      const fs::path dir = session::ProjectDir(qrn.home().Join(".quarn").string(), qrn.project().str());
      const fs::path meta = metadataDir(qrn, sid) / ("agent-" + id + ".meta.json");
      auto file = jsonvalue::DecodeStrict(readFile(meta));
      ASSERT_TRUE(file && file->IsObject()) << meta;
      EXPECT_EQ(Str(jsonvalue::MapValue(file->AsObject().Get("task")).Get("status")), c.fileStatus);
      // Copies the project's whole session directory and not just the agent's file, since the
      // resume needs the session's own records as well.
      fs::copy(dir, keep.Join("project"), fs::copy_options::recursive);
    }

    // The resumed session reads the agent stopped, and a message wakes it
    // into a new run.
    FakeDiredizar resumed;
    resumed.SetHandler([&](const DiredizarRequest& r) {
      if (isChild(r)) return say("woken up");
      // The first turn makes this call and then gets "looked". In the second turn the id is
      // already in the history, so the handler goes on to the wake branch. With "block" false the
      // call doesn't wait for the agent.
      if (!has(r, "\"toolu_out\"")) {
        return call("toolu_out", "TaskOutput", R"({"task_id":")" + id + R"(","block":false})");
      }
      if (has(r, "wake it")) {
        if (!has(r, "\"toolu_wake\"")) {
          return call("toolu_wake", "SendMessage", R"({"to":")" + id + R"(","message":"carry on counting"})");
        }
        return say("sent");
      }
      return say("looked");
    });
    HostOptions options = backgroundOptions();
    options.args.insert(options.args.end(), {"--resume", sid});
    // The new host has its own home and project paths, so the target directory is worked out again
    // from them. Only its parent is created first, because the copy makes the last directory
    // itself but not missing ones above it.
    options.beforeStart = [&](const quarn::testing::TempDir& home, const quarn::testing::TempDir& project) {
      const fs::path dir = session::ProjectDir(home.Join(".quarn").string(), project.str());
      fs::create_directories(dir.parent_path());
      fs::copy(keep.Join("project"), dir, fs::copy_options::recursive);
    };
    QrnHost qrn(resumed, options);
    qrn.child().WriteLine(UserLine("how is it"));
    std::vector<jsonvalue::Object> lines;
    jsonvalue::Object result = qrn.NextResult(&lines);
    EXPECT_EQ(Str(result.Get("result")), "looked");
    const std::string out = ToolResultText(resumed, "toolu_out");
    // This holds in all three cases, including SIGKILL, where the copied file still says
    // "running".
    EXPECT_NE(out.find("<status>stopped</status>"), std::string::npos) << out;
    EXPECT_EQ(countTaskLines(lines, "task_notification", id), 0u) << "a restored agent is not announced";
    for (const auto& r : resumed.Requests()) EXPECT_FALSE(isChild(r)) << "nothing restarts the agent by itself";

    qrn.child().WriteLine(UserLine("wake it"));
    result = qrn.NextResult(&lines);
    EXPECT_EQ(Str(result.Get("result")), "sent");
    EXPECT_EQ(ToolResultText(resumed, "toolu_wake"), "Message queued for " + id + ".");
    // The count above was zero, so the first notification found here can only belong to the woken
    // run.
    ASSERT_TRUE(readUntil(qrn, lines, [&](const jsonvalue::Object& m) { return isTaskLine(m, "task_notification", id); }))
        << "the woken run ends with its notification";
    auto children = childRequests(resumed);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_TRUE(has(children[0], "carry on counting"));
    qrn.child().CloseStdin();
    EXPECT_EQ(qrn.Finish(), 0);
  }
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
