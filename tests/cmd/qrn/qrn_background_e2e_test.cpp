// Background Bash tasks through the qrn binary against the fake Diredizar:
// a command started in the background is announced to the host, read back
// with TaskOutput, stopped with TaskStop; a foreground command that outlasts
// its timeout is handed off; and qrn's end takes running commands with it.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/regex/regex.h"
#include "qrn_host.h"
#include "support/temp_dir.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::DiredizarRequest;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

// The text of the tool_result for |id| in |request|; empty when it has none.
std::string resultIn(const DiredizarRequest& request, std::string_view id) {
  // Message content may be a plain string, which can't hold a tool result and is skipped. The
  // result's own content is either a string, taken as it is, or a list of parts whose texts are
  // joined without a separator.
  std::string found;
  for (const jsonvalue::Value& message : request.body.AsObject().Get("messages").AsList().Items()) {
    const jsonvalue::Value& content = message.AsObject().Get("content");
    if (!content.IsList()) continue;
    for (const jsonvalue::Value& block : content.AsList().Items()) {
      const jsonvalue::Object b = block.AsObject();
      if (Str(b.Get("type")) != "tool_result" || Str(b.Get("tool_use_id")) != id) continue;
      const jsonvalue::Value& inner = b.Get("content");
      if (inner.IsString()) {
        found = Str(inner);
      } else {
        for (const jsonvalue::Value& part : inner.AsList().Items()) found += Str(part.AsObject().Get("text"));
      }
    }
  }
  return found;
}

// The task id that the result of |id| names.
std::string taskIDIn(const DiredizarRequest& request, std::string_view id) {
  const std::string text = resultIn(request, id);
  // Accepts ids of the form "bash-" or "monitor-" with 32 hex digits after "ID: ". Without a match
  // the word "unknown" is returned, so the follow-up call is still valid JSON and the test fails
  // later at a check that prints the real result.
  static const platform::Regex re = platform::Regex::MustCompile(R"(ID: ((?:bash|monitor)-[0-9a-f]{32}))");
  const auto match = re.FindStringSubmatch(text);
  return match.size() == 2 ? match[1] : "unknown";
}

// The use id is the key for everything later: resultIn finds the matching tool result by it in the
// final request.
quarn::testing::HttpResponse call(std::string_view useID, std::string_view tool, const std::string& input) {
  return quarn::testing::StreamReply(SseTurn()
                                         .Start("msg_" + std::string(useID))
                                         .ToolUse(std::string(useID), std::string(tool), {input})
                                         .Stop("tool_use"));
}

// A call whose input names the task that the result of |earlier| started.
void enqueueOnTask(FakeDiredizar& fake, std::string useID, std::string tool, std::string earlier,
                   std::string inputTail) {
  // The task id is made at run time, so the input can only be built when the next request arrives
  // with the earlier result in it. The parameters are captured by value because this function has
  // returned by then. The tail is empty or starts with a comma: "b1" gives
  // {"task_id":"bash-...","block":true,"timeout":20000}.
  fake.Enqueue([=](const DiredizarRequest& request) {
    return call(useID, tool, R"({"task_id":")" + taskIDIn(request, earlier) + "\"" + inputTail + "}");
  });
}

std::vector<jsonvalue::Object> notifications(const std::vector<jsonvalue::Object>& lines) {
  std::vector<jsonvalue::Object> out;
  for (const auto& m : lines) {
    if (Str(m.Get("type")) == "system" && Str(m.Get("subtype")) == "task_notification") out.push_back(m);
  }
  return out;
}

// Reads lines until |want| notifications of |taskID| have been seen or the
// output pauses for |limit|.
void collectNotifications(QrnHost& qrn, std::vector<jsonvalue::Object>& seen, std::string_view taskID, size_t want,
                          std::chrono::milliseconds limit) {
  // Counts over the whole list again on each pass, so notifications read earlier by NextResult are
  // included and nothing is read when there are already enough.
  auto count = [&] {
    size_t n = 0;
    for (const auto& m : notifications(seen)) n += Str(m.Get("task_id")) == taskID ? 1 : 0;
    return n;
  };
  while (count() < want) {
    // The limit applies to each line, not to the whole call. On a pause or the end of output the
    // function just returns, and the caller has to check what was collected.
    auto line = qrn.child().ReadLine(limit);
    if (!line) return;
    seen.push_back(ParseLine(line));
  }
}

// The process groups of the live `sleep` processes whose working directory
// is |dir|.
std::vector<pid_t> sleepGroupsIn(const std::filesystem::path& dir) {
  std::vector<pid_t> groups;
  // The cwd links in /proc show resolved paths, so a temporary directory reached through a symlink
  // would never compare equal without this.
  const std::filesystem::path want = std::filesystem::canonical(dir);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only entries made up of digits are processes; this also keeps the std::stoi below from
    // failing on other names.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // A process can vanish between the listing and this read, or belong to another user. The error
    // code turns both into a skipped entry instead of an exception.
    const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", ec);
    if (ec || cwd != want) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string argv0;
    // Arguments in cmdline are separated by zero bytes, so this reads just the program name. A
    // shell whose command text merely contains "sleep" is not counted.
    std::getline(cmdline, argv0, '\0');
    if (std::filesystem::path(argv0).filename() != "sleep") continue;
    // Gives -1 when the process has ended in the meantime, which the check below drops. Several
    // sleeps of one group are listed once.
    const pid_t group = ::getpgid(std::stoi(name));
    if (group > 0 && std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
  }
  return groups;
}

// Keeps the setuid, setgid and sticky bits as well as the permissions, so an unexpected extra bit
// fails the comparison. If stat fails, the check is reported and the result is 0.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(QrnBackgroundTest, BackgroundCommandsAreAnnouncedReadAndStopped) {
  FakeDiredizar fake;
  // The replies are used in the order they are queued, one per request, and each tool result
  // brings the next request. A step added here must keep that order. The one-second sleep lets
  // TaskOutput ask while the command is still running, so that it has to wait.
  fake.Enqueue(call("b1", "Bash", R"({"command":"printf 'a\\n'; sleep 1; echo done","run_in_background":true})"));
  enqueueOnTask(fake, "o1", "TaskOutput", "b1", R"(,"block":true,"timeout":20000)");
  fake.Enqueue(call("b2", "Bash", R"({"command":"exit 3","run_in_background":true})"));
  enqueueOnTask(fake, "o2", "TaskOutput", "b2", R"(,"block":true,"timeout":20000)");
  // A background command that passes its own timeout, 1 second against 5, ends as failed. Compare
  // "b5" below, which runs in the foreground and is moved to the background instead.
  fake.Enqueue(call("b3", "Bash", R"({"command":"sleep 5","run_in_background":true,"timeout":1000})"));
  enqueueOnTask(fake, "o3", "TaskOutput", "b3", R"(,"block":true,"timeout":20000)");
  fake.Enqueue(call("b4", "Bash", R"({"command":"sleep 30","run_in_background":true})"));
  // Found by its directory, the project's, and its name.
  std::vector<pid_t> running;
  // The host needs the server first, so the project's path isn't known yet when the replies are
  // queued. The pointer is set before the first user line goes out, and so before the reply that
  // reads it can run.
  const quarn::testing::TempDir* project = nullptr;
  // The group is looked up here because this reply is built after "b4" has started and before its
  // stop is sent. It polls up to 150 times with 20 ms between, about 3 seconds, since the shell
  // may not have started the sleep yet.
  fake.Enqueue([&](const DiredizarRequest& request) {
    for (int i = 0; i < 150 && project != nullptr && running.empty(); ++i) {
      running = sleepGroupsIn(project->path());
      if (running.empty()) std::this_thread::sleep_for(20ms);
    }
    return call("s1", "TaskStop", R"({"task_id":")" + taskIDIn(request, "b4") + "\"}");
  });
  // A second stop of the same task, to get the answer for one that has already ended.
  enqueueOnTask(fake, "s2", "TaskStop", "b4", "");
  enqueueOnTask(fake, "o4", "TaskOutput", "b4", R"(,"timeout":-1)");
  // Runs 3 seconds with a timeout of 1, so it is handed off between the two echoes. Both words in
  // the output show that the command survived the move.
  fake.Enqueue(call("b5", "Bash", R"({"command":"echo before; sleep 3; echo after","timeout":1000})"));
  enqueueOnTask(fake, "o5", "TaskOutput", "b5", R"(,"block":true,"timeout":20000)");
  fake.Enqueue(call("b6", "Bash",
                    R"({"command":"yes x | head -c 200000","run_in_background":true})"));
  enqueueOnTask(fake, "o6", "TaskOutput", "b6", R"(,"block":true,"timeout":20000)");
  fake.Enqueue(quarn::testing::StreamReply(SseTurn().Start("msg_end").Text({"all done"}).Stop()));

  HostOptions options;
  options.args = {"--allowedTools", "Bash,TaskOutput,TaskStop"};
  QrnHost qrn(fake, options);
  project = &qrn.project();
  qrn.child().WriteLine(kInitialize);
  // The answer to the initialize request is awaited before the user line is written.
  qrn.ControlResponse("init");
  qrn.child().WriteLine(UserLine("run the commands"));
  std::vector<jsonvalue::Object> lines;
  const jsonvalue::Object result = qrn.NextResult(&lines, 90s);
  ASSERT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(jsonvalue::Value(result));

  const auto& requests = fake.Requests();
  ASSERT_FALSE(requests.empty());
  // The last request repeats the whole conversation, so the result of each call above can be read
  // from this one request.
  const DiredizarRequest& last = requests.back();
  const std::string tasks = qrn.project().Join(".quarn/tasks").string();

  // The explicit start: its answer, its file, its notification, its output.
  const std::string id1 = taskIDIn(last, "b1");
  EXPECT_EQ(resultIn(last, "b1"), "Command running in background with ID: " + id1 +
                                      ". Output is being written to: " + tasks + "/" + id1 + ".output");
  const std::string o1 = resultIn(last, "o1");
  EXPECT_NE(o1.find("<retrieval_status>success</retrieval_status>"), std::string::npos) << o1;
  EXPECT_NE(o1.find("<task_type>local_bash</task_type>"), std::string::npos) << o1;
  EXPECT_NE(o1.find("<status>completed</status>"), std::string::npos) << o1;
  EXPECT_NE(o1.find("<exit_code>0</exit_code>"), std::string::npos) << o1;
  EXPECT_NE(o1.find("<output>\na\ndone\n</output>"), std::string::npos) << o1;
  EXPECT_EQ(*qrn.project().ReadFile(".quarn/tasks/" + id1 + ".output"), "a\ndone\n");
  EXPECT_EQ(modeOf(tasks + "/" + id1 + ".output"), 0600u);
  EXPECT_EQ(modeOf(tasks), 0700u);

  const std::string o2 = resultIn(last, "o2");
  EXPECT_NE(o2.find("<status>failed</status>"), std::string::npos) << o2;
  EXPECT_NE(o2.find("<exit_code>3</exit_code>"), std::string::npos) << o2;

  const std::string o3 = resultIn(last, "o3");
  EXPECT_NE(o3.find("<status>failed</status>"), std::string::npos) << o3;
  EXPECT_NE(o3.find("Command timed out"), std::string::npos) << o3;

  const std::string id4 = taskIDIn(last, "b4");
  ASSERT_NE(id4, "unknown") << resultIn(last, "b4");
  // The second raw string has its own delimiter because its text contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  const std::string stopped = R"({"message":"Successfully stopped task: )" + id4 + R"x( (sleep 30)","task_id":")x" +
                              id4 + R"(","task_type":"local_bash","command":"sleep 30"})";
  EXPECT_EQ(resultIn(last, "s1"), stopped);
  // The tool reports the state as "killed", whereas the notification for the same task, checked at
  // the end, says "stopped".
  EXPECT_EQ(resultIn(last, "s2"), "Task " + id4 + " is not running (status: killed)");
  EXPECT_EQ(resultIn(last, "o4"), "timeout must be between 0 and 600000");
  // Makes the check below meaningful: without a group found while the command ran, finding none
  // afterwards would prove nothing.
  ASSERT_EQ(running.size(), 1u) << "the sleep's group was not found";
  // What is left of a killed group is at most a zombie, which has no directory.
  for (int i = 0; i < 100 && !sleepGroupsIn(qrn.project().path()).empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(sleepGroupsIn(qrn.project().path()).empty()) << "the stopped command is still alive";

  const std::string id5 = taskIDIn(last, "b5");
  EXPECT_TRUE(resultIn(last, "b5").starts_with(
      "Command exceeded the timeout (1s) and was moved to the background with ID: " + id5))
      << resultIn(last, "b5");
  EXPECT_NE(resultIn(last, "o5").find("<output>\nbefore\nafter\n</output>"), std::string::npos)
      << resultIn(last, "o5");
  // Only the end is compared, so the file may hold other text ahead of the command's own output.
  EXPECT_TRUE(qrn.project().ReadFile(".quarn/tasks/" + id5 + ".output")->ends_with("before\nafter\n"));

  const std::string id6 = taskIDIn(last, "b6");
  ASSERT_NE(id6, "unknown") << resultIn(last, "b6");
  const std::string big = *qrn.project().ReadFile(".quarn/tasks/" + id6 + ".output");
  // 200000 bytes: head, omission line and the tail less the final-directory line.
  const std::string omitted = "\n[163KB of middle output omitted]\n";
  // The head is 24576 bytes and the tail at most 8192, which leaves out 200000 - 32768 = 167232
  // bytes, or 163 whole KB. With the 34-byte omission line the file has at most 32802 bytes; the
  // lower bound leaves under 192 bytes for the line taken from the tail. It is thus still over the
  // 32000 bytes that matter for TaskOutput.
  EXPECT_LE(big.size(), 24576u + omitted.size() + 8192u);
  EXPECT_GT(big.size(), 24576u + omitted.size() + 8000u);
  EXPECT_EQ(big.substr(24576, omitted.size()), omitted);
  const std::string o6 = resultIn(last, "o6");
  // Over TaskOutput's 32000 bytes: the end of it, under a header naming the file.
  EXPECT_NE(o6.find("<output>\n[Truncated. Full output: " + tasks + "/" + id6 + ".output]\n\n"), std::string::npos)
      << o6.substr(0, 300);

  // One notification per task, with its final status and file; the stopped
  // task's says "stopped".
  collectNotifications(qrn, lines, id6, 1, 5s);
  struct WantedEnd {
    std::string id;
    std::string status;
  };
  for (const WantedEnd& w : {WantedEnd{id1, "completed"}, WantedEnd{taskIDIn(last, "b2"), "failed"},
                        WantedEnd{taskIDIn(last, "b3"), "failed"}, WantedEnd{id4, "stopped"}, WantedEnd{id5, "completed"},
                        WantedEnd{id6, "completed"}}) {
    std::vector<jsonvalue::Object> of;
    for (const auto& n : notifications(lines)) {
      if (Str(n.Get("task_id")) == w.id) of.push_back(n);
    }
    // Exactly one: a missing notification and a repeated one both fail, and stopping "b4" twice
    // must not announce it twice.
    ASSERT_EQ(of.size(), 1u) << w.id;
    EXPECT_EQ(Str(of[0].Get("status")), w.status) << w.id;
    EXPECT_EQ(Str(of[0].Get("output_file")), tasks + "/" + w.id + ".output") << w.id;
  }
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnBackgroundTest, RunningCommandsDieWithQrn) {
  FakeDiredizar fake;
  // Sleeps far longer than the test takes, so the process can't be gone at the end just because it
  // ran out.
  fake.Enqueue(call("b1", "Bash", R"({"command":"sleep 60","run_in_background":true})"));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn().Start("msg_end").Text({"started"}).Stop()));
  HostOptions options;
  options.args = {"--allowedTools", "Bash,TaskOutput,TaskStop"};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("start it"));
  ASSERT_EQ(Str(qrn.NextResult(nullptr, 30s).Get("subtype")), "success");
  const std::string id = taskIDIn(fake.Requests().back(), "b1");
  ASSERT_NE(id, "unknown") << resultIn(fake.Requests().back(), "b1");
  std::vector<pid_t> groups;
  // Polls for up to 5 seconds, because the turn can end before the shell has started the sleep.
  for (int i = 0; i < 250 && groups.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    groups = sleepGroupsIn(qrn.project().path());
  }
  ASSERT_EQ(groups.size(), 1u) << "the sleep of " << id << " was not found";
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
  // Checked once with no polling, unlike after TaskStop: the command must already be gone when qrn
  // has exited.
  EXPECT_TRUE(sleepGroupsIn(qrn.project().path()).empty()) << "the background command outlived qrn";
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
