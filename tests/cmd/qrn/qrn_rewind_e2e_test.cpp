// Rewinding the files to a user message through the qrn binary: the files
// come back as they stood when the message was sent, whoever changed them
// (the main thread, a foreground or a background subagent, a sed edit the
// host approved), in one process and across a resume between the turns.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::DiredizarRequest;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;
namespace fs = std::filesystem;

// The tests drive the qrn binary from outside: a scripted model server decides which tools run,
// and the host side writes user lines and answers permission questions. Each user line carries a
// fixed uuid, and a later "rewind_files" request names that uuid to choose the point to go back
// to. A host is initialized before its first turn, and rewinds go from the newest turn tested to
// the oldest. Results are judged twice, by the text of the rewind's reply and by the bytes on
// disk. In the resumed cases a second host continues the session, and the rewinds go to that one.
constexpr const char* kHelper = R"({"helper": {"description": "Helps", "prompt": "You help."}})";
constexpr const char* kTurnOne = "e8a1c0de-0001-4a00-8000-00000000a001";
constexpr const char* kTurnTwo = "e8a1c0de-0002-4a00-8000-00000000a002";
constexpr const char* kTurnThree = "e8a1c0de-0003-4a00-8000-00000000a003";
// Must not contain "turn one", "turn two" or "turn three": the scripted model finds prompts by
// substring, so an overlap could start the wrong steps.
constexpr const char* kChildPrompt = "child task: change EARLY.md";

// One tool call the scripted model makes.
struct Step {
  // The id goes out with the tool call and is matched when its result comes back, so it must be
  // unique across the whole script. The input is raw JSON text.
  std::string id, tool, input;
};

// The scripted model: the steps each prompt starts (the main thread's turn
// prompts and a subagent's prompt alike), one after the other as their
// results come back, then a closing text.
class ScriptedModel {
 public:
  // Order matters: reply() tries the entries as they were added and takes the first match.
  void on(std::string prompt, std::vector<Step> steps) { script_.emplace_back(std::move(prompt), std::move(steps)); }

  // Keeps no position between calls: the next step follows from the last message alone. Requests
  // of the main thread and a background child may therefore interleave, and a resumed process
  // needs no extra setup. For the steps toolu_t1r and toolu_t1, a result for toolu_t1r brings
  // toolu_t1, and a result for toolu_t1 brings "done".
  quarn::testing::HttpResponse reply(const DiredizarRequest& r) const {
    const jsonvalue::List messages = jsonvalue::SliceValue(jsonvalue::MapValue(r.body).Get("messages"));
    if (messages.empty()) return say("?");
    const jsonvalue::Value& content = jsonvalue::MapValue(messages.Items().back()).Get("content");
    std::vector<jsonvalue::Object> blocks;
    // Content can be a plain string or a list of blocks; the string is wrapped as a text block so
    // that the search below handles one form.
    if (content.IsString()) blocks.push_back(jsonvalue::Object{{"type", "text"}, {"text", Str(content)}});
    for (const jsonvalue::Value& b : jsonvalue::SliceValue(content).Items()) blocks.push_back(jsonvalue::MapValue(b));
    for (const auto& [prompt, steps] : script_) {
      // Within an entry, results are looked for before the prompt text. A message holding both
      // then moves on to the next step instead of starting the entry again.
      for (size_t i = 0; i < steps.size(); ++i) {
        for (const jsonvalue::Object& b : blocks) {
          if (Str(b.Get("type")) == "tool_result" && Str(b.Get("tool_use_id")) == steps[i].id) {
            return i + 1 < steps.size() ? call(steps[i + 1]) : say("done");
          }
        }
      }
      for (const jsonvalue::Object& b : blocks) {
        if (Str(b.Get("type")) == "text" && Str(b.Get("text")).find(prompt) != std::string::npos) {
          return steps.empty() ? say("done") : call(steps.front());
        }
      }
    }
    // A message that matches no entry gets a closing text without a tool call, so an unexpected
    // request starts no file change.
    return say("done");
  }

 private:
  static quarn::testing::HttpResponse call(const Step& s) {
    return quarn::testing::StreamReply(SseTurn().Start("msg_" + s.id).ToolUse(s.id, s.tool, {s.input}).Stop("tool_use"));
  }
  static quarn::testing::HttpResponse say(std::string text) {
    return quarn::testing::StreamReply(SseTurn::TextTurn({std::move(text)}));
  }

  std::vector<std::pair<std::string, std::vector<Step>>> script_;
};

// The path is inserted without escaping, so it must hold no quote, backslash or control character.
// The same goes for the texts given to editInput.
std::string fileInput(std::string_view path) { return R"({"file_path":")" + std::string(path) + R"("})"; }
std::string writeInput(std::string_view path, std::string_view content) {
  // The content is stringified because it holds newlines, which must be escaped inside a JSON
  // string.
  return R"({"file_path":")" + std::string(path) + R"(","content":)" +
         jsonvalue::Stringify(jsonvalue::Value(std::string(content))) + "}";
}
std::string editInput(std::string_view path, std::string_view from, std::string_view to) {
  return R"({"file_path":")" + std::string(path) + R"(","old_string":")" + std::string(from) +
         R"(","new_string":")" + std::string(to) + R"("})";
}
// "helper" must stay the key used in kHelper, and the prompt must be the one the test scripts for
// the child.
std::string agentInput(bool background) {
  return R"({"description":"Change EARLY.md","prompt":")" + std::string(kChildPrompt) +
         R"(","subagent_type":"helper","run_in_background":)" + (background ? "true" : "false") + "}";
}

std::string userLine(std::string_view text, std::string_view uuid) {
  return R"({"type":"user","uuid":")" + std::string(uuid) + R"(","message":{"role":"user","content":")" +
         std::string(text) + R"("}})";
}

// Every permission question goes to the host, which allows it; the mode
// decides which calls are asked (a sed command that edits a file is asked
// only outside "acceptEdits").
HostOptions rewindOptions(std::string_view mode = "acceptEdits") {
  HostOptions options;
  options.args = {"--agents", kHelper, "--permission-mode", std::string(mode), "--permission-prompt-tool", "stdio"};
  return options;
}

// Reads qrn's lines until |done| holds for one, allowing every permission
// question (with the input |updated| names for its tool use, if any); the
// first init line's session id goes to |sessionID|.
bool readUntil(QrnHost& qrn, const std::function<bool(const jsonvalue::Object&)>& done,
               const std::map<std::string, std::string>& updated = {}, std::string* sessionID = nullptr) {
  // The 60 seconds apply to each line, not to the whole wait. When no line comes the result is
  // false, which the callers assert on.
  for (;;) {
    auto line = qrn.child().ReadLine(60s);
    if (!line) return false;
    jsonvalue::Object m = ParseLine(line);
    const std::string type = Str(m.Get("type"));
    // The check for an empty id keeps the first session id when the same string is passed to
    // several turns.
    if (sessionID != nullptr && sessionID->empty() && type == "system" && Str(m.Get("subtype")) == "init") {
      *sessionID = Str(m.Get("session_id"));
    }
    if (type == "control_request") {
      const jsonvalue::Object request = jsonvalue::MapValue(m.Get("request"));
      // Control requests of other kinds are skipped unanswered, and no control request is ever
      // passed to |done|.
      if (Str(request.Get("subtype")) != "can_use_tool") continue;
      auto it = updated.find(Str(request.Get("tool_use_id")));
      // Without an entry in |updated| the tool's own input is sent back unchanged.
      const std::string input = it != updated.end() ? it->second : jsonvalue::Stringify(request.Get("input"));
      qrn.child().WriteLine(R"({"type":"control_response","response":{"subtype":"success","request_id":")" +
                            Str(m.Get("request_id")) + R"(","response":{"behavior":"allow","updatedInput":)" + input +
                            "}}}");
      continue;
    }
    if (done(m)) return true;
  }
}

bool initialize(QrnHost& qrn) {
  qrn.child().WriteLine(kInitialize);
  return readUntil(qrn, [](const jsonvalue::Object& m) {
    // The request id is compared as well, so an answer to some other request does not count as the
    // end of initialization.
    return Str(m.Get("type")) == "control_response" && Str(jsonvalue::MapValue(m.Get("response")).Get("request_id")) == "init";
  });
}

bool turn(QrnHost& qrn, std::string_view text, std::string_view uuid, std::string* sessionID = nullptr,
          const std::map<std::string, std::string>& updated = {}) {
  qrn.child().WriteLine(userLine(text, uuid));
  // The "result" line ends the turn for the main thread; work of a background agent needs its own
  // wait.
  return readUntil(qrn, [](const jsonvalue::Object& m) { return Str(m.Get("type")) == "result"; }, updated, sessionID);
}

// The answer to a "rewind_files" request, without its request id.
std::string rewind(QrnHost& qrn, std::string_view messageID, bool dryRun) {
  // The counter is shared by all hosts of the test process, so every request gets a fresh id (rw1,
  // rw2, ...) and its answer cannot be mistaken for an earlier one.
  static int next = 0;
  const std::string id = "rw" + std::to_string(++next);
  qrn.child().WriteLine(R"({"type":"control_request","request_id":")" + id +
                        R"(","request":{"subtype":"rewind_files","user_message_id":")" + std::string(messageID) +
                        R"(","dry_run":)" + (dryRun ? "true" : "false") + "}}");
  jsonvalue::Object response = qrn.ControlResponse(id);
  // EXPECT is used because gtest's ASSERT macros cannot return from a function that yields a
  // value; after a failure the caller's comparison still runs.
  EXPECT_EQ(Str(response.Get("subtype")), "success") << jsonvalue::Stringify(jsonvalue::Value(response));
  // Only the inner response is returned, since the differing request ids would keep a dry and a
  // real reply from being equal.
  return jsonvalue::Stringify(response.Get("response"));
}

// The file's content; nullopt when it does not exist.
std::optional<std::string> contentOf(const fs::path& path) {
  // A missing file and an empty one must stay distinct: a rewind that should delete a file has not
  // done so if it leaves an empty one.
  if (!fs::exists(path)) return std::nullopt;
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The reply's keys come sorted; a zero count is left out.
std::string report(std::string_view file, int insertions, int deletions) {
  // Counts describe the step from the present file back to the old one. For "/p/NOTES.md" with 0
  // and 1 the text is {"canRewind":true,"deletions":1,"filesChanged":["/p/NOTES.md"]}.
  std::string out = R"({"canRewind":true)";
  if (deletions != 0) out += R"(,"deletions":)" + std::to_string(deletions);
  out += R"(,"filesChanged":[")" + std::string(file) + R"("])";
  if (insertions != 0) out += R"(,"insertions":)" + std::to_string(insertions);
  return out + "}";
}

// A dry run and the real run that follows report the same, and only the
// real run changes the files.
void expectRewind(QrnHost& qrn, std::string_view messageID, const std::string& expected,
                  const std::vector<fs::path>& files) {
  std::vector<std::optional<std::string>> before;
  // Contents are taken before the dry run; what the real run leaves behind is for the caller to
  // check, as it differs from case to case.
  for (const fs::path& f : files) before.push_back(contentOf(f));
  const std::string dry = rewind(qrn, messageID, true);
  EXPECT_EQ(dry, expected);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(contentOf(files[i]), before[i]) << "a dry run writes nothing";
  EXPECT_EQ(rewind(qrn, messageID, false), dry);
}

bool isNotification(const jsonvalue::Object& m) {
  return Str(m.Get("type")) == "system" && Str(m.Get("subtype")) == "task_notification";
}

// Says who changes EARLY.md in turn one; NOTES.md is written by the main thread in every case.
enum class Writer { kMainWrite, kMainEdit, kForegroundAgent, kBackgroundAgent };

struct RewindCase {
  const char* name;
  Writer writer;
  bool resume;  // a new qrn resumes the session between turn 1 and turn 2
};

class QrnRewindTest : public ::testing::TestWithParam<RewindCase> {};

// Turn 1 changes EARLY.md, turn 2 writes NOTES.md: rewinding to turn 2 takes
// back only NOTES.md, rewinding to turn 1 then puts EARLY.md as it was.
TEST_P(QrnRewindTest, ATurnsRewindKeepsTheWorkOfTheTurnsBefore) {
  const RewindCase& c = GetParam();
  // Only the edit case starts with an existing EARLY.md. Rewinding to turn one must restore its
  // old text there, and delete the file in the other cases.
  const bool edits = c.writer == Writer::kMainEdit;
  const std::string earlyBefore = "early: before\n";
  const std::string earlyAfter = edits ? "early: turn one\n" : "early\nby turn one\n";
  std::vector<Step> first;
  if (c.writer == Writer::kMainWrite) first = {{"toolu_t1", "Write", writeInput("EARLY.md", earlyAfter)}};
  if (edits) {
    // Two steps: the result of the Read brings the Edit, which turns "early: before" into "early:
    // turn one".
    first = {{"toolu_t1r", "Read", fileInput("EARLY.md")}, {"toolu_t1", "Edit", editInput("EARLY.md", "before", "turn one")}};
  }
  if (c.writer == Writer::kForegroundAgent || c.writer == Writer::kBackgroundAgent) {
    first = {{"toolu_t1", "Agent", agentInput(c.writer == Writer::kBackgroundAgent)}};
  }
  ScriptedModel model;
  model.on("turn one", first);
  model.on("turn two", {{"toolu_t2", "Write", writeInput("NOTES.md", "notes\n")}});
  // Scripted for all writers, but reached only when an Agent call starts a child with this prompt.
  model.on(kChildPrompt, {{"toolu_child", "Write", writeInput("EARLY.md", earlyAfter)}});
  FakeDiredizar fake;
  // The handler refers to the local model, which is declared before the server and so is destroyed
  // after it.
  fake.SetHandler([&](const DiredizarRequest& r) { return model.reply(r); });

  HostOptions options = rewindOptions();
  if (edits) options.projectFiles = {{"EARLY.md", earlyBefore}};
  QrnHost a(fake, options);
  // The expected replies hold absolute paths with links resolved; a temporary folder reached
  // through a link would otherwise give a different text.
  const fs::path project = fs::canonical(a.project().path());
  const fs::path early = project / "EARLY.md", notes = project / "NOTES.md";
  ASSERT_TRUE(initialize(a));
  std::string sid;
  ASSERT_TRUE(turn(a, "turn one", kTurnOne, &sid));
  // The turn's result does not show that a background child has written its file, so its
  // notification is awaited before the content is checked and the host may be closed.
  if (c.writer == Writer::kBackgroundAgent) {
    ASSERT_TRUE(readUntil(a, isNotification));
  }
  ASSERT_EQ(contentOf(early), earlyAfter);
  std::optional<QrnHost> b;
  if (c.resume) {
    // The first process must have ended with exit code 0 before another one takes up its session.
    a.child().CloseStdin();
    ASSERT_EQ(a.Finish(), 0);
    HostOptions again = rewindOptions();
    again.args.insert(again.args.end(), {"--resume", sid});
    b.emplace(fake, a, again);
    ASSERT_TRUE(initialize(*b));
  }
  QrnHost& qrn = c.resume ? *b : a;
  ASSERT_TRUE(turn(qrn, "turn two", kTurnTwo));
  ASSERT_EQ(contentOf(notes), "notes\n");

  // NOTES.md did not exist before turn two, so its single line counts as one deletion. EARLY.md
  // must not be listed, as turn one changed it.
  expectRewind(qrn, kTurnTwo, report(notes.string(), 0, 1), {early, notes});
  EXPECT_FALSE(fs::exists(notes));
  EXPECT_EQ(contentOf(early), earlyAfter) << "turn one's work stays";

  // The edit replaced one line, giving one insertion and one deletion; the written file has two
  // lines to remove, giving two deletions. NOTES.md is already gone and is no longer listed.
  expectRewind(qrn, kTurnOne, edits ? report(early.string(), 1, 1) : report(early.string(), 0, 2), {early, notes});
  EXPECT_EQ(contentOf(early), edits ? std::optional<std::string>(earlyBefore) : std::nullopt);
  EXPECT_FALSE(fs::exists(notes));
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

// Each of the four writers runs with and without a resume. The names become part of the test
// names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Writers, QrnRewindTest,
                         ::testing::Values(RewindCase{"MainWrite", Writer::kMainWrite, false},
                                           RewindCase{"MainWriteResumed", Writer::kMainWrite, true},
                                           RewindCase{"MainEdit", Writer::kMainEdit, false},
                                           RewindCase{"MainEditResumed", Writer::kMainEdit, true},
                                           RewindCase{"ForegroundAgent", Writer::kForegroundAgent, false},
                                           RewindCase{"ForegroundAgentResumed", Writer::kForegroundAgent, true},
                                           RewindCase{"BackgroundAgent", Writer::kBackgroundAgent, false},
                                           RewindCase{"BackgroundAgentResumed", Writer::kBackgroundAgent, true}),
                         [](const ::testing::TestParamInfo<RewindCase>& info) { return std::string(info.param.name); });

enum class Editor { kEdit, kSed };

struct ThreeTurnCase {
  const char* name;
  // Entry i is the tool used in turn i + 1.
  Editor editors[3];
  bool resumeBeforeTurnThree;
};

class QrnRewindThreeTurnsTest : public ::testing::TestWithParam<ThreeTurnCase> {};

// Three turns change one file in turn: rewinding to turn two gives the file
// as turn one left it, and rewinding to turn one then as it was before.
TEST_P(QrnRewindThreeTurnsTest, EachTurnsRewindGivesTheFileAsTheTurnBeforeLeftIt) {
  const ThreeTurnCase& c = GetParam();
  // The file holds words[i] before turn i + 1 and words[i + 1] after it: turn two changes "log:
  // one" to "log: two".
  const char* words[] = {"zero", "one", "two", "three"};
  const char* uuids[] = {kTurnOne, kTurnTwo, kTurnThree};
  const char* prompts[] = {"turn one", "turn two", "turn three"};
  ScriptedModel model;
  std::map<std::string, std::string> sedEdits;  // tool use id: the host's updated input
  for (int i = 0; i < 3; ++i) {
    const std::string id = "toolu_t" + std::to_string(i + 1);
    const std::string from = words[i], to = words[i + 1];
    if (c.editors[i] == Editor::kEdit) {
      model.on(prompts[i], {{id + "r", "Read", fileInput("LOG.md")}, {id, "Edit", editInput("LOG.md", from, to)}});
    } else {
      const std::string command = "sed -i 's/" + from + "/" + to + "/' LOG.md";
      model.on(prompts[i], {{id, "Bash", R"({"command":")" + command + R"("})"}});
      // The host's answer carries the finished content next to the command. In the raw string, \n
      // stays a backslash and an n, which JSON then reads as a newline.
      sedEdits[id] = R"({"command":")" + command + R"(","_simulatedSedEdit":{"filePath":"LOG.md","newContent":"log: )" +
                     to + R"(\n"}})";
    }
  }
  FakeDiredizar fake;
  fake.SetHandler([&](const DiredizarRequest& r) { return model.reply(r); });
  // In this mode the sed command is put to the host, which is the only way the prepared answer in
  // sedEdits reaches qrn.
  HostOptions options = rewindOptions("default");
  options.projectFiles = {{"LOG.md", "log: zero\n"}};
  // The second host is built from the first, so the first stays in place even after its process
  // has ended.
  std::optional<QrnHost> first, second;
  first.emplace(fake, options);
  const fs::path log = fs::canonical(first->project().path()) / "LOG.md";
  ASSERT_TRUE(initialize(*first));
  std::string sid;
  for (int i = 0; i < 3; ++i) {
    // Turns one and two then belong to the ended process, so both rewinds below depend on what the
    // resumed session still knows of them.
    if (i == 2 && c.resumeBeforeTurnThree) {
      first->child().CloseStdin();
      ASSERT_EQ(first->Finish(), 0);
      HostOptions again = rewindOptions("default");
      again.args.insert(again.args.end(), {"--resume", sid});
      second.emplace(fake, *first, again);
      ASSERT_TRUE(initialize(*second));
    }
    ASSERT_TRUE(turn(second ? *second : *first, prompts[i], uuids[i], &sid, sedEdits));
    ASSERT_EQ(contentOf(log), "log: " + std::string(words[i + 1]) + "\n");
  }
  QrnHost& qrn = second ? *second : *first;
  // Newest first: index 1 takes "log: three" back to "log: one", then index 0 takes that to "log:
  // zero". Each step replaces the one line, hence one insertion and one deletion.
  for (int i : {1, 0}) {
    SCOPED_TRACE(prompts[i]);
    expectRewind(qrn, uuids[i], report(log.string(), 1, 1), {log});
    EXPECT_EQ(contentOf(log), "log: " + std::string(words[i]) + "\n");
  }
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

// The second case puts the sed edit in turn two, before the resume, so rewinding to that turn must
// undo a sed edit made by the earlier process as well as the later Edit.
INSTANTIATE_TEST_SUITE_P(
    Editors, QrnRewindThreeTurnsTest,
    ::testing::Values(ThreeTurnCase{"ThreeEdits", {Editor::kEdit, Editor::kEdit, Editor::kEdit}, false},
                      ThreeTurnCase{"ASedEditBetweenAndAResume", {Editor::kEdit, Editor::kSed, Editor::kEdit}, true}),
    [](const ::testing::TestParamInfo<ThreeTurnCase>& info) { return std::string(info.param.name); });

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
