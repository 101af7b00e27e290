// Transcripts of real turns: qrn against the fake Diredizar server writes
// each session's entries under the configuration root of its home.

#include <sys/stat.h>

#include <csignal>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "qrn_host_env.h"
#include "session/paths.h"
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

// Runs the qrn binary in temporary home and project directories, talks to it in JSON lines over
// stdin and stdout, and judges it by what it leaves behind: the .jsonl transcript and the requests
// recorded by the fake server. A usual run initializes, writes a user line, reads up to the
// result, and calls finish before the transcript is read. Resume and fork tests start several
// processes on one shared Workplace, so a later run finds the earlier files. They also share one
// fake, whose queued replies are used up in order across those runs. The killed runs skip finish,
// since they cannot exit normally.
constexpr const char* kInitialize =
    R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize"}})";

// Text that does not decode to an object gives the default Object, which callers tell apart with
// IsNull or IsPresent. A bad line thus fails a check and does not throw here.
jsonvalue::Object parse(std::string_view line) {
  auto v = jsonvalue::DecodeFirst(line);
  return v && v->IsObject() ? v->AsObject() : jsonvalue::Object();
}

std::string str(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

// An empty sessionID leaves the key out altogether and does not send an empty id. The optional
// part brings its own trailing comma, so the JSON is valid either way. Neither argument is
// escaped, so they must hold no quotes or backslashes.
std::string userLine(std::string_view text, std::string_view sessionID = "") {
  std::string id = sessionID.empty() ? "" : R"("session_id":")" + std::string(sessionID) + R"(",)";
  return R"({"type":"user",)" + id + R"("message":{"role":"user","content":")" + std::string(text) + R"("}})";
}

// The mask keeps the setuid, setgid and sticky bits as well as the permissions, so an unexpected
// special bit also fails a comparison. A path that cannot be read gives 0, which matches none of
// the expected modes.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A host's qrn: a home and a project directory of its own, the fake server
// as its model endpoint.
// The home and project directories that successive qrn runs share.
struct Workplace {
  quarn::testing::TempDir home;
  quarn::testing::TempDir project;
};

// One run of the binary, started by the constructor. A second instance on the same Workplace is a
// later run over the same files. Its methods read one shared output stream, and a message that one
// of them has consumed is gone for the next.
class TranscriptQrn {
 public:
  // Without a place the run gets fresh directories of its own. Passing the same pointer to several
  // runs is what lets them share sessions.
  TranscriptQrn(const FakeDiredizar& fake, std::vector<std::string> args = {}, std::vector<std::string> env = {},
                std::shared_ptr<Workplace> place = nullptr)
      : place_(place ? std::move(place) : std::make_shared<Workplace>()) {
    std::vector<std::string> full = HostEnvironment(place_->home, fake.url());
    full.insert(full.end(), env.begin(), env.end());
    std::vector<std::string> argv{QRN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // The child starts only here, once its arguments and environment are complete. Its working
    // directory is the project, from which qrn derives the transcript directory's name.
    child_.emplace(argv, ChildOptions{.env = full, .dir = place_->project.str()});
  }

  Child& child() { return *child_; }
  const quarn::testing::TempDir& home() const { return place_->home; }
  const quarn::testing::TempDir& project() const { return place_->project; }
  std::filesystem::path projectsDir() const { return place_->home.Join(".quarn/projects"); }
  // Repeats the naming that qrn uses for its working directory. The path is made canonical first,
  // because a temporary directory may be reached through a symbolic link and would otherwise give
  // another name.
  std::filesystem::path projectDir() const {
    return projectsDir() / session::SanitizePath(session::CanonicalizePath(place_->project.str()));
  }

  // The messages up to and including the next result (its "type" checked by the caller).
  std::vector<jsonvalue::Object> untilResult() {
    // The 20 seconds apply to each line, not to the whole turn. If no line comes, the messages so
    // far are returned, possibly none, so callers check for an empty list before using back().
    std::vector<jsonvalue::Object> out;
    for (;;) {
      auto line = child_->ReadLine(20s);
      if (!line) return out;
      out.push_back(parse(*line));
      if (str(out.back().Get("type")) == "result") return out;
    }
  }

  // Drops every message up to the first control_response, whatever request it answers. It must
  // therefore come before any other control request, and it reports no failure when the answer
  // does not arrive.
  void initialize() {
    child_->WriteLine(kInitialize);
    for (;;) {
      auto line = child_->ReadLine(20s);
      if (!line || str(parse(*line).Get("type")) == "control_response") return;
    }
  }

  // Closing stdin comes first, as it tells qrn that no more input will follow. The group check
  // then finds helper processes that outlived it. The value -2 stands for no exit code, so a
  // comparison with 0 fails as well.
  int finish() {
    child_->CloseStdin();
    auto code = child_->Wait(20s);
    EXPECT_TRUE(code.has_value()) << "qrn did not exit";
    EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(child_->pid(), 5s));
    return code.value_or(-2);
  }

 private:
  // Declared before child_, so the child is destroyed first and its directories still exist at
  // that point. The last run or test that holds the pointer releases them.
  std::shared_ptr<Workplace> place_;
  std::optional<Child> child_;
};

// A final newline adds no empty line: for "a\nb\n" the position goes 0, 2, 4 and stops at the
// size, giving "a" and "b". A last line without a newline is kept, and an empty line in the middle
// gives an empty string.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// A file that cannot be opened reads as an empty string, so callers see a transcript without
// entries.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The session id of the turn's system init message.
std::string initID(const std::vector<jsonvalue::Object>& messages) {
  for (const auto& m : messages) {
    if (str(m.Get("type")) == "system" && str(m.Get("subtype")) == "init") return str(m.Get("session_id"));
  }
  return {};
}

TEST(QrnTranscriptTest, ATurnIsWrittenToTheSessionsTranscript) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"hi"})));
  TranscriptQrn qrn(fake);
  qrn.initialize();
  qrn.child().WriteLine(userLine("hello"));
  auto messages = qrn.untilResult();
  ASSERT_FALSE(messages.empty());
  const std::string sid = initID(messages);
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(str(messages.back().Get("subtype")), "success") << jsonvalue::Stringify(messages.back());
  EXPECT_EQ(qrn.finish(), 0);

  const std::filesystem::path file = qrn.projectDir() / (sid + ".jsonl");
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(qrn.projectDir()), 0700u);
  EXPECT_EQ(modeOf(qrn.projectsDir()), 0700u);
  const std::string text = readFile(file);
  // The last line must be closed, or the next entry appended would be glued to it.
  ASSERT_TRUE(text.ends_with("\n"));
  std::vector<jsonvalue::Object> entries;
  for (const std::string& line : linesOf(text)) {
    jsonvalue::Object e = parse(line);
    ASSERT_FALSE(e.IsNull()) << line;
    // Compact, keys sorted at every level.
    EXPECT_EQ(jsonvalue::Stringify(e), line);
    entries.push_back(e);
  }
  // These point into entries and are set only after it has stopped growing, since a push_back
  // could move its elements. Each keeps the first entry of its type.
  const jsonvalue::Object* mode = nullptr;
  const jsonvalue::Object* user = nullptr;
  const jsonvalue::Object* assistant = nullptr;
  for (const auto& e : entries) {
    const std::string type = str(e.Get("type"));
    // Results and stream events are messages for the host and do not belong in a transcript. The
    // same goes for the session_id key, which the stored entries spell sessionId.
    EXPECT_NE(type, "result");
    EXPECT_NE(type, "stream_event");
    EXPECT_FALSE(e.Has("session_id")) << jsonvalue::Stringify(e);
    if (type == "mode" && !mode) mode = &e;
    if (type == "user" && !user) user = &e;
    if (type == "assistant" && !assistant) assistant = &e;
  }
  ASSERT_TRUE(mode && user && assistant) << text;
  EXPECT_EQ(jsonvalue::Stringify(*mode), R"({"mode":"normal","sessionId":")" + sid + R"(","type":"mode"})");
  EXPECT_EQ(str(user->Get("sessionId")), sid);
  EXPECT_TRUE(str(user->Get("timestamp")).ends_with("Z")) << str(user->Get("timestamp"));
  EXPECT_EQ(str(user->Get("message").Get("content")), "hello");
  // Entries form a chain: the answer names the user entry as its parent.
  EXPECT_EQ(str(assistant->Get("parentUuid")), str(user->Get("uuid")));
  EXPECT_EQ(str(assistant->Get("sessionId")), sid);
  // Written when its block ended, then updated in place once the answer was
  // done; nothing of the update stays beside the transcript.
  EXPECT_EQ(str(assistant->Get("message").Get("stop_reason")), "end_turn") << jsonvalue::Stringify(*assistant);
  EXPECT_EQ(jsonvalue::IntValue(assistant->Get("message").Get("usage").Get("output_tokens")), 5);
  for (const auto& e : std::filesystem::directory_iterator(qrn.projectDir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

TEST(QrnTranscriptTest, EnforcedIsolationGivesGroupModes) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"hi"})));
  // The padded, upper-case value shows that spaces and letter case are ignored.
  TranscriptQrn qrn(fake, {}, {"QUARN_RUNTIME_ISOLATION= ENFORCED "});
  qrn.initialize();
  qrn.child().WriteLine(userLine("hello"));
  const std::string sid = initID(qrn.untilResult());
  EXPECT_EQ(qrn.finish(), 0);
  const std::filesystem::path file = qrn.projectDir() / (sid + ".jsonl");
  // Enforced isolation gives the group the owner's read and write bits: 0660 in place of 0600, and
  // 0770 in place of 0700 for the directories.
  EXPECT_EQ(modeOf(file), 0660u);
  EXPECT_EQ(modeOf(qrn.projectDir()), 0770u);
  EXPECT_EQ(modeOf(qrn.projectsDir()), 0770u);
}

TEST(QrnTranscriptTest, WithoutPersistenceNothingIsWritten) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"hi"})));
  TranscriptQrn qrn(fake, {"--no-session-persistence"});
  qrn.initialize();
  qrn.child().WriteLine(userLine("hello"));
  auto messages = qrn.untilResult();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(str(messages.back().Get("subtype")), "success");
  EXPECT_EQ(qrn.finish(), 0);
  // Not even the directory is created, although the turn itself succeeded.
  EXPECT_FALSE(std::filesystem::exists(qrn.projectsDir()));
}

TEST(QrnTranscriptTest, AnIDThatIsNoPathFailsTheSessionStart) {
  FakeDiredizar fake;
  TranscriptQrn qrn(fake, {"--session-id", "../../x"});
  qrn.child().WriteLine(userLine("hello"));
  auto messages = qrn.untilResult();
  // The refusal may come on stdout or on stderr, so both are gathered. Stderr is read after
  // finish, when the child has written all of it.
  std::string all;
  for (const auto& m : messages) all += jsonvalue::Stringify(m) + "\n";
  qrn.finish();
  all += qrn.child().ReadAllStderr();
  EXPECT_NE(all.find(R"(qrn: session: invalid session id "../../x")"), std::string::npos) << all;
  EXPECT_FALSE(std::filesystem::exists(qrn.home().Join(".quarn/projects")));
  EXPECT_FALSE(std::filesystem::exists(qrn.home().Join("x")));
  // The id is checked before the model is asked, so no request goes out.
  EXPECT_EQ(fake.RequestCount(), 0u);
}

TEST(QrnTranscriptTest, AHostLineWithABadSessionIDFailsOnlyItsTurn) {
  FakeDiredizar fake;
  // One reply for two user lines: the bad line must fail without asking the server, or it would
  // use up the answer meant for the good one.
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"fine"})));
  TranscriptQrn qrn(fake);
  qrn.initialize();
  qrn.child().WriteLine(userLine("bad", "a/b"));
  auto failed = qrn.untilResult();
  ASSERT_FALSE(failed.empty());
  // The quotes around a/b are escaped because the message is searched in its JSON form.
  EXPECT_NE(jsonvalue::Stringify(failed.back()).find(R"(session: invalid session id \"a/b\")"), std::string::npos)
      << jsonvalue::Stringify(failed.back());
  qrn.child().WriteLine(userLine("good"));
  auto served = qrn.untilResult();
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(str(served.back().Get("result")), "fine") << jsonvalue::Stringify(served.back());
  EXPECT_EQ(qrn.finish(), 0);
  EXPECT_TRUE(std::filesystem::exists(qrn.projectDir() / (str(served.back().Get("session_id")) + ".jsonl")));
  EXPECT_FALSE(std::filesystem::exists(qrn.projectDir() / "a"));
}

TEST(QrnTranscriptTest, AFileWhereTheProjectsDirectoryBelongsFailsTheTurn) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"hi"})));
  TranscriptQrn qrn(fake);
  // The child is already running, so the blocking file must be in place before the first line is
  // written to it.
  qrn.home().MakeDir(".quarn");
  qrn.home().WriteFile(".quarn/projects", "not a directory");
  qrn.initialize();
  qrn.child().WriteLine(userLine("hello"));
  auto messages = qrn.untilResult();
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(jsonvalue::Stringify(messages.back()).find("session: create transcript directory failed:"),
            std::string::npos)
      << jsonvalue::Stringify(messages.back());
  // Only the turn fails; the process still ends normally.
  EXPECT_EQ(qrn.finish(), 0);
}

// A line that does not parse keeps its place in the list as a default Object.
std::vector<jsonvalue::Object> transcriptEntries(const std::filesystem::path& file) {
  std::vector<jsonvalue::Object> out;
  for (const std::string& line : linesOf(readFile(file))) out.push_back(parse(line));
  return out;
}

// The role and last text block of each message of a request body (the
// first user message also carries the context reminder before its prompt).
std::vector<std::string> requestMessages(const jsonvalue::Value& body) {
  // Each text block overwrites the one before it, so a context reminder followed by "remember 42"
  // gives "user: remember 42". A message without text gives just its role and an empty text.
  std::vector<std::string> out;
  for (const jsonvalue::Value& m : body.AsObject().Get("messages").AsList().Items()) {
    std::string text;
    const jsonvalue::Value& content = m.Get("content");
    if (content.IsString()) text = std::string(content.AsString());
    for (const jsonvalue::Value& block : content.AsList().Items()) {
      if (str(block.Get("type")) == "text") text = str(block.Get("text"));
    }
    out.push_back(str(m.Get("role")) + ": " + text);
  }
  return out;
}

TEST(QrnTranscriptTest, ANameBecomesOneTitleAfterTheFirstMessage) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"one"})));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"two"})));
  TranscriptQrn qrn(fake, {"--name", "Demo"});
  qrn.initialize();
  qrn.child().WriteLine(userLine("first"));
  const std::string sid = initID(qrn.untilResult());
  qrn.child().WriteLine(userLine("second"));
  qrn.untilResult();
  EXPECT_EQ(qrn.finish(), 0);
  std::vector<std::string> types;
  for (const auto& e : transcriptEntries(qrn.projectDir() / (sid + ".jsonl"))) {
    if (str(e.Get("type")) == "mode") continue;  // recorded when the turn starts, before or after
    types.push_back(str(e.Get("type")));
    if (types.back() == "custom-title") {
      EXPECT_EQ(jsonvalue::Stringify(e), R"({"customTitle":"Demo","sessionId":")" + sid + R"(","type":"custom-title"})");
    }
  }
  // The title follows the first user entry and is not written again in the second turn.
  EXPECT_EQ(types, (std::vector<std::string>{"user", "custom-title", "assistant", "user", "assistant"}));
}

// The parameter picks the way back into the session: true passes --resume with the id, false
// passes --continue.
class ResumeTest : public ::testing::TestWithParam<bool> {};

// Resumed by its id, or as the newest session of the working directory.
TEST_P(ResumeTest, AResumedSessionContinuesItsConversation) {
  const bool byID = GetParam();
  auto place = std::make_shared<Workplace>();
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"ok"})));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"42"})));
  std::string sid;
  std::filesystem::path file;
  {
    TranscriptQrn a(fake, {}, {}, place);
    a.initialize();
    a.child().WriteLine(userLine("remember 42"));
    sid = initID(a.untilResult());
    EXPECT_EQ(a.finish(), 0);
    file = a.projectDir() / (sid + ".jsonl");
  }
  ASSERT_FALSE(sid.empty());
  std::string oldAssistant;
  for (const auto& e : transcriptEntries(file)) {
    // Overwritten on each match, so this ends as the last assistant entry, the one a resumed
    // conversation should hang from.
    if (str(e.Get("type")) == "assistant") oldAssistant = str(e.Get("uuid"));
  }
  // Without this check, two empty strings would satisfy the final comparison.
  ASSERT_FALSE(oldAssistant.empty());
  {
    TranscriptQrn b(fake, byID ? std::vector<std::string>{"--resume", sid} : std::vector<std::string>{"--continue"}, {},
                    place);
    b.initialize();
    b.child().WriteLine(userLine("what number?"));
    auto messages = b.untilResult();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(str(messages.back().Get("result")), "42") << jsonvalue::Stringify(messages.back());
    EXPECT_EQ(b.finish(), 0);
  }
  ASSERT_EQ(fake.RequestCount(), 2u);
  // The second request belongs to the resumed process, so the earlier messages in it can only have
  // come from the transcript.
  EXPECT_EQ(requestMessages(fake.Requests()[1].body),
            (std::vector<std::string>{"user: remember 42", "assistant: ok", "user: what number?"}));
  std::string newUserParent;
  // The same file is read again, as the resumed run must add to it. Its new user entry has to name
  // the old answer as parent, or the chain would break between the runs.
  for (const auto& e : transcriptEntries(file)) {
    if (str(e.Get("type")) == "user" && str(e.Get("message").Get("content")) == "what number?") {
      newUserParent = str(e.Get("parentUuid"));
    }
  }
  EXPECT_EQ(newUserParent, oldAssistant);
}

INSTANTIATE_TEST_SUITE_P(QrnTranscriptTest, ResumeTest, ::testing::Bool());

// The first session of |place|: "remember 42" answered "ok"; its id.
std::string rememberSession(const FakeDiredizar& fake, const std::shared_ptr<Workplace>& place) {
  // Uses up the first queued reply. The run has exited when this returns, so the next process
  // finds a finished transcript. The id is empty if no init message came, which callers must
  // check.
  TranscriptQrn a(fake, {}, {}, place);
  a.initialize();
  a.child().WriteLine(userLine("remember 42"));
  std::string sid = initID(a.untilResult());
  EXPECT_EQ(a.finish(), 0);
  return sid;
}

TEST(QrnTranscriptTest, AForkedSessionGetsANewIdAndABranchTitle) {
  auto place = std::make_shared<Workplace>();
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"ok"})));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"42"})));
  const std::string sid = rememberSession(fake, place);
  ASSERT_FALSE(sid.empty());
  TranscriptQrn b(fake, {"--resume", sid, "--fork-session"}, {}, place);
  b.initialize();
  b.child().WriteLine(userLine("what number?"));
  const std::string forked = initID(b.untilResult());
  EXPECT_EQ(b.finish(), 0);
  ASSERT_FALSE(forked.empty());
  EXPECT_NE(forked, sid);
  ASSERT_EQ(fake.RequestCount(), 2u);
  EXPECT_EQ(requestMessages(fake.Requests()[1].body),
            (std::vector<std::string>{"user: remember 42", "assistant: ok", "user: what number?"}));
  int copied = 0;
  std::string title;
  for (const auto& e : transcriptEntries(b.projectDir() / (forked + ".jsonl"))) {
    const std::string type = str(e.Get("type"));
    if (type == "custom-title") title = str(e.Get("customTitle"));
    // Entries copied from the source session carry forkedFrom, while those of the new turn do not;
    // this tells them apart within the forked file.
    if (e.Get("forkedFrom").IsObject()) {
      ++copied;
      EXPECT_EQ(str(e.Get("forkedFrom").Get("sessionId")), sid);
    } else if (type == "user" || type == "assistant") {
      // The new user entry stores its content as a string. The assistant's content is expected not
      // to be a string, so it is mapped to "" and compared with "".
      EXPECT_EQ(str(e.Get("message").Get("content").IsString() ? e.Get("message").Get("content") : jsonvalue::Value("")),
                type == "user" ? "what number?" : "") << jsonvalue::Stringify(e);
    }
  }
  // The copies are the user's "remember 42" and the answer "ok". The first prompt also supplies
  // the title, with " (Branch)" added.
  EXPECT_EQ(copied, 2);
  EXPECT_EQ(title, "remember 42 (Branch)");
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn

namespace quarn::qrn {
namespace QRN_SCENARIO {

// The answer of a control request sent to |qrn|.
jsonvalue::Object controlAnswer(TranscriptQrn& qrn, std::string_view id, const std::string& request) {
  // The request is spliced in as raw JSON. While waiting, messages that are not the matching
  // answer are dropped, so a call during a running turn would lose that turn's output. A default
  // Object is returned when no further line arrives.
  qrn.child().WriteLine(R"({"type":"control_request","request_id":")" + std::string(id) + R"(","request":)" + request + "}");
  for (;;) {
    auto line = qrn.child().ReadLine(20s);
    if (!line) return {};
    jsonvalue::Object m = parse(*line);
    if (str(m.Get("type")) == "control_response" && str(m.Get("response").Get("request_id")) == id) {
      return m.Get("response").AsObject();
    }
  }
}

std::string rewindRequest(std::string_view messageID, bool dryRun) {
  return R"({"subtype":"rewind_files","user_message_id":")" + std::string(messageID) + R"(","dry_run":)" +
         (dryRun ? "true" : "false") + "}";
}

TEST(QrnTranscriptTest, RewindFilesPreviewsAndRestoresAWrite) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(
      SseTurn().Start().ToolUse("r1", "Read", {R"({"file_path":"a.txt"})"}).Stop("tool_use")));
  fake.Enqueue(quarn::testing::StreamReply(
      SseTurn().Start().ToolUse("w1", "Write", {R"({"file_path":"a.txt","content":"new\n"})"}).Stop("tool_use")));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"done"})));
  TranscriptQrn qrn(fake);
  qrn.initialize();
  // Asked before any turn, so there is no snapshot to find yet. The payload sits one level down,
  // under the answer's own "response".
  auto before = controlAnswer(qrn, "rw0", rewindRequest("x", true));
  EXPECT_EQ(str(before.Get("response").Get("error")), "file history snapshot not found") << jsonvalue::Stringify(before);

  // The paths in filesChanged are resolved ones, so the expected path must be made canonical to
  // match.
  const std::filesystem::path project = std::filesystem::canonical(qrn.project().path());
  // The temporary stream closes at the end of the statement, so the old content is on disk before
  // qrn is told to change the file.
  std::ofstream(project / "a.txt") << "old\n";
  qrn.child().WriteLine(userLine("change a.txt"));
  const std::string sid = initID(qrn.untilResult());
  ASSERT_EQ(readFile(project / "a.txt"), "new\n");
  std::string userUUID;
  // A rewind is addressed by the uuid of the user's entry, which is read from the transcript while
  // qrn is still running.
  for (const auto& e : transcriptEntries(qrn.projectDir() / (sid + ".jsonl"))) {
    if (str(e.Get("type")) == "user" && str(e.Get("message").Get("content")) == "change a.txt") {
      userUUID = str(e.Get("uuid"));
    }
  }
  ASSERT_FALSE(userUUID.empty());
  auto dry = controlAnswer(qrn, "rw1", rewindRequest(userUUID, true)).Get("response").AsObject();
  EXPECT_TRUE(dry.Get("canRewind").AsBool()) << jsonvalue::Stringify(dry);
  EXPECT_EQ(jsonvalue::Stringify(dry.Get("filesChanged")), "[\"" + (project / "a.txt").string() + "\"]");
  // The dry run must leave the written content alone.
  EXPECT_EQ(readFile(project / "a.txt"), "new\n");
  auto real = controlAnswer(qrn, "rw2", rewindRequest(userUUID, false)).Get("response").AsObject();
  // The real run reports the same as its preview. Going from "new" to "old" replaces the one line,
  // hence one insertion and one deletion.
  EXPECT_EQ(jsonvalue::Stringify(real), jsonvalue::Stringify(dry));
  EXPECT_EQ(jsonvalue::Stringify(dry.Get("insertions")), "1");
  EXPECT_EQ(jsonvalue::Stringify(dry.Get("deletions")), "1");
  EXPECT_EQ(readFile(project / "a.txt"), "old\n");
  auto none = controlAnswer(qrn, "rw3", rewindRequest("no-such-message", true)).Get("response").AsObject();
  // An unknown message id after a turn gets this text, not the one that rw0 got before the first
  // turn.
  EXPECT_EQ(str(none.Get("error")), "没有找到对应消息的文件快照。");
  EXPECT_EQ(qrn.finish(), 0);
}

// A writer killed in the middle of a streamed answer leaves a transcript
// that resumes with every complete message and no glued line.
TEST(QrnTranscriptTest, AResumeAfterSIGKILLKeepsEveryCompleteMessage) {
  auto place = std::make_shared<Workplace>();
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"ok"})));
  // The second reply stops part-way and holds the turn open, which gives the test a moment to kill
  // the writer.
  fake.Enqueue(quarn::testing::StallAfter(SseTurn::TextTurn({"4", "2"}), 3));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"fine"})));
  const std::string sid = rememberSession(fake, place);
  ASSERT_FALSE(sid.empty());
  {
    TranscriptQrn c(fake, {"--resume", sid}, {}, place);
    c.initialize();
    c.child().WriteLine(userLine("what number?"));
    // The kill must wait for the stall, or it could land before the request was sent. SIGKILL
    // cannot be caught, so qrn gets no chance to tidy up, and Wait sees the process gone before
    // the next run opens the same transcript.
    ASSERT_TRUE(fake.WaitForStalls(1, 20s));
    ASSERT_TRUE(c.child().SignalGroup(SIGKILL));
    c.child().Wait(20s);
  }
  TranscriptQrn d(fake, {"--resume", sid}, {}, place);
  d.initialize();
  d.child().WriteLine(userLine("again?"));
  auto messages = d.untilResult();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(str(messages.back().Get("result")), "fine") << jsonvalue::Stringify(messages.back());
  EXPECT_EQ(d.finish(), 0);
  ASSERT_EQ(fake.RequestCount(), 3u);
  const auto sent = requestMessages(fake.Requests()[2].body);
  // A lower bound, because the cut-off answer may or may not appear in the history. For the same
  // reason the killed turn's prompt is looked for anywhere in the joined text below.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], "user: remember 42");
  EXPECT_EQ(sent[1], "assistant: ok");
  EXPECT_EQ(sent.back(), "user: again?");
  const std::string all = [&] {
    std::string joined;
    for (const auto& line : sent) joined += line + "\n";
    return joined;
  }();
  EXPECT_NE(all.find("what number?"), std::string::npos) << all;
  for (const std::string& line : linesOf(readFile(d.projectDir() / (sid + ".jsonl")))) {
    EXPECT_TRUE(parse(line).IsPresent()) << "not one JSON object: " << line.substr(0, 300);
  }
}

// A server that numbers its replies from 1 in every process gives every
// answer the id "msg_1": each entry still gets a uuid of its own, so a turn
// after three resumes (one of them killed mid-answer) sends every earlier
// complete message in order.
TEST(QrnTranscriptTest, RepeatedMessageIdsKeepEveryTurnAcrossResumes) {
  auto place = std::make_shared<Workplace>();
  FakeDiredizar fake;
  // Builds every answer with the same message id, as a server that restarts its numbering would.
  auto turn = [](std::vector<std::string> deltas) {
    SseTurn t;
    t.Start("msg_1").Text(deltas).Stop();
    return t;
  };
  fake.Enqueue(quarn::testing::StreamReply(turn({"ok"})));
  fake.Enqueue(quarn::testing::StreamReply(turn({"forty", "-two"})));
  fake.Enqueue(quarn::testing::StallAfter(turn({"still", " here"}), 3));
  fake.Enqueue(quarn::testing::StreamReply(turn({"fine"})));
  const std::string sid = rememberSession(fake, place);
  ASSERT_FALSE(sid.empty());
  std::vector<std::string> emitted;
  {
    TranscriptQrn b(fake, {"--resume", sid}, {}, place);
    b.initialize();
    b.child().WriteLine(userLine("what number?"));
    for (const auto& m : b.untilResult()) {
      // Keeps the uuid the host was shown for the second answer, to be compared with the stored
      // one.
      if (str(m.Get("type")) == "assistant") emitted.push_back(str(m.Get("uuid")));
    }
    EXPECT_EQ(b.finish(), 0);
  }
  {
    TranscriptQrn c(fake, {"--resume", sid}, {}, place);
    c.initialize();
    c.child().WriteLine(userLine("are you there?"));
    ASSERT_TRUE(fake.WaitForStalls(1, 20s));
    ASSERT_TRUE(c.child().SignalGroup(SIGKILL));
    c.child().Wait(20s);
  }
  TranscriptQrn d(fake, {"--resume", sid}, {}, place);
  d.initialize();
  d.child().WriteLine(userLine("again?"));
  auto messages = d.untilResult();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(str(messages.back().Get("result")), "fine") << jsonvalue::Stringify(messages.back());
  EXPECT_EQ(d.finish(), 0);
  ASSERT_EQ(fake.RequestCount(), 4u);
  const auto sent = requestMessages(fake.Requests()[3].body);
  // Six messages are certain: two full exchanges, the prompt of the killed turn and the last
  // prompt. Part of the stalled answer may come on top.
  ASSERT_GE(sent.size(), 6u) << sent.size();
  EXPECT_EQ(sent[0], "user: remember 42");
  EXPECT_EQ(sent[1], "assistant: ok");
  EXPECT_EQ(sent[2], "user: what number?");
  // The two deltas "forty" and "-two" must be stored as one text.
  EXPECT_EQ(sent[3], "assistant: forty-two");
  EXPECT_EQ(sent.back(), "user: again?");
  std::string all;
  for (const auto& line : sent) all += line + "\n";
  EXPECT_NE(all.find("user: are you there?"), std::string::npos) << all;

  // Every entry's uuid is its own; the second answer's uuid is the one the
  // host saw.
  std::set<std::string> uuids;
  for (const std::string& line : linesOf(readFile(d.projectDir() / (sid + ".jsonl")))) {
    const std::string uuid = str(parse(line).Get("uuid"));
    // Entries without a uuid are skipped, since their empty strings would count as repeats.
    if (!uuid.empty()) {
      EXPECT_TRUE(uuids.insert(uuid).second) << "repeated uuid " << uuid;
    }
  }
  ASSERT_EQ(emitted.size(), 1u);
  // The first answer keeps the plain "msg_1-1". The repeated id gets a further dash and eight
  // characters, sixteen in all, which keeps the two entries apart in one transcript.
  EXPECT_TRUE(emitted[0].starts_with("msg_1-1-")) << emitted[0];
  EXPECT_EQ(emitted[0].size(), std::string("msg_1-1-").size() + 8) << emitted[0];
  EXPECT_TRUE(uuids.contains(emitted[0]));
  EXPECT_TRUE(uuids.contains("msg_1-1"));
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
