// The memory store through the qrn binary: a session creates its store and
// tells the model about it in the system prompt, and a query that fits a
// saved memory gets that memory's text after the first tool round, chosen by
// a side request of its own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::DiredizarRequest;
using quarn::testing::FakeDiredizar;
using quarn::testing::HttpResponse;
using quarn::testing::SseTurn;

// The new index is compared with this text byte for byte, including the final line break.
constexpr std::string_view kSeed =
    "# MEMORY.md\n\nThis file is the index for long-term memory. Keep entries short and link to detailed topic "
    "files in the `memory/` directory.\n\n## Index\n";
// The front matter feeds the selection prompt, where the type and description become "[feedback]:
// run the full suite before committing". The body is what a recall delivers to the model.
constexpr std::string_view kFeedbackMemory =
    "---\nname: testing\ndescription: run the full suite before committing\ntype: feedback\n---\n\n"
    "Run scripts/check.sh with every test before each commit; partial runs missed a broken build.\n";

HttpResponse toolTurn(std::string id, std::string name, std::string inputJSON) {
  return quarn::testing::StreamReply(
      SseTurn().Start("msg_" + id).ToolUse(id, std::move(name), {std::move(inputJSON)}).Stop("tool_use"));
}

HttpResponse textTurn(std::string id, std::string text) {
  return quarn::testing::StreamReply(SseTurn().Start("msg_" + id).Text({std::move(text)}).Stop());
}

// The answer is sent exactly as given, so a test can also pass one that is not well formed.
HttpResponse selection(std::string answer) {
  return quarn::testing::StreamReply(SseTurn().Start("msg_select").Text({std::move(answer)}).Stop());
}

// The system prompt may be a single string or a list of blocks. A line break follows each block,
// so texts from two blocks do not run together.
std::string systemText(const DiredizarRequest& request) {
  const jsonvalue::Value& system = request.body.AsObject().Get("system");
  if (system.IsString()) return Str(system);
  std::string out;
  for (const jsonvalue::Value& block : system.AsList().Items()) out += Str(block.AsObject().Get("text")) + "\n";
  return out;
}

// Every text of the request's user messages, joined.
std::string userTexts(const DiredizarRequest& request) {
  std::string out;
  for (const jsonvalue::Value& message : request.body.AsObject().Get("messages").AsList().Items()) {
    const jsonvalue::Object m = message.AsObject();
    if (Str(m.Get("role")) != "user") continue;
    const jsonvalue::Value& content = m.Get("content");
    if (content.IsString()) {
      out += Str(content) + "\n";
      continue;
    }
    for (const jsonvalue::Value& block : content.AsList().Items()) {
      const jsonvalue::Object b = block.AsObject();
      if (Str(b.Get("type")) == "text") out += Str(b.Get("text")) + "\n";
      // Reminders that follow a tool result travel inside it.
      if (Str(b.Get("type")) != "tool_result") continue;
      const jsonvalue::Value& inner = b.Get("content");
      if (inner.IsString()) {
        out += Str(inner) + "\n";
        continue;
      }
      for (const jsonvalue::Value& piece : jsonvalue::SliceValue(inner)) out += Str(piece.AsObject().Get("text")) + "\n";
    }
  }
  return out;
}

// Reads the first message and, in a list, its first block. The request must have at least one
// message.
std::string firstUserContent(const DiredizarRequest& request) {
  const jsonvalue::Value& content = request.body.AsObject().Get("messages").AsList()[0].AsObject().Get("content");
  if (content.IsString()) return Str(content);
  return Str(content.AsList()[0].AsObject().Get("text"));
}

// A failed stat is recorded and gives mode 0, since |st| starts out zeroed. That matches none of
// the expected modes.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A model reply that waits until the memory selection was asked, so that
// the selection runs beside the first model call as it does for a slow model.
quarn::testing::DiredizarHandler afterSelection(const FakeDiredizar& fake, HttpResponse reply) {
  // |fake| is captured by reference and must outlive the handler, which holds here because the
  // handler is queued on that same object. The reply is kept by value and copied out on each call.
  return [&fake, reply = std::move(reply)](const DiredizarRequest&) {
    // The wait ends after 20 seconds and its outcome is not checked, so without a selection the
    // reply still goes out and the test's later checks tell what went wrong.
    fake.WaitForMemorySelectRequests(1, 20s);
    return reply;
  };
}

// "fresh" does not exist beforehand, so the index and the topic directory found at the end were
// made by the session.
TEST(QrnMemoryTest, TheStoreIsCreatedAndNamedInTheSystemPrompt) {
  FakeDiredizar fake;
  fake.Enqueue(textTurn("t1", "ok"));
  quarn::testing::TempDir store("qrn-memory-");
  const std::string root = store.Join("fresh").string();
  HostOptions options;
  options.env = {"QUARN_MEMORY_DIR=" + root};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("hi"));
  jsonvalue::Object result = qrn.NextResult(nullptr, 60s);
  ASSERT_FALSE(result.IsNull());
  EXPECT_EQ(Str(result.Get("subtype")), "success");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);

  // A missing file reads as an empty string and fails the comparison instead of stopping the test.
  EXPECT_EQ(store.ReadFile("fresh/MEMORY.md").value_or(""), kSeed);
  EXPECT_EQ(modeOf(store.Join("fresh/MEMORY.md")), 0600u);
  EXPECT_EQ(modeOf(store.Join("fresh/memory")), 0700u);
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string system = systemText(requests[0]);
  EXPECT_NE(system.find("# auto memory"), std::string::npos) << system;
  EXPECT_NE(system.find("`" + root + "/memory`"), std::string::npos) << system;
  EXPECT_NE(system.find("Grep with pattern=\"<search term>\" path=\"" + root + "/memory\" glob=\"*.md\""),
            std::string::npos);
  EXPECT_NE(system.find("glob=\"*.jsonl\""), std::string::npos);
  // A two-letter prompt asks for no selection.
  EXPECT_TRUE(fake.MemorySelectRequests().empty());
}

TEST(QrnMemoryTest, AnExplicitRootIsNeverExpandedFromTheHome) {
  FakeDiredizar fake;
  fake.Enqueue(textTurn("t1", "ok"));
  HostOptions options;
  // No shell stands between the test and the child, so the tilde arrives as a literal character.
  options.env = {"QUARN_MEMORY_DIR=~/x"};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("hi"));
  ASSERT_FALSE(qrn.NextResult(nullptr, 60s).IsNull());
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
  EXPECT_FALSE(qrn.home().Exists("x"));
  // The store falls back to the working directory.
  EXPECT_TRUE(qrn.project().Exists("MEMORY.md"));
}

// The path of the index is taken by a directory, so the store cannot be set up and the session
// must end with an error before it asks the model anything.
TEST(QrnMemoryTest, AnIndexThatIsADirectoryStopsTheSession) {
  FakeDiredizar fake;
  quarn::testing::TempDir store("qrn-memory-");
  store.MakeDir("root/MEMORY.md");
  HostOptions options;
  options.env = {"QUARN_MEMORY_DIR=" + store.Join("root").string()};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("hello there"));
  // Input is closed first so that reading to the end of the output can finish.
  qrn.child().CloseStdin();
  std::vector<jsonvalue::Object> lines = qrn.ReadAll(60s);
  qrn.Finish();
  // The message is accepted on either stream, so the output lines and stderr are searched as one
  // text.
  std::string seen;
  for (const auto& line : lines) seen += jsonvalue::Stringify(jsonvalue::Value(line)) + "\n";
  seen += qrn.child().StderrSoFar();
  // The two fragments say that setting up the store failed at the entry path and that it is not a
  // regular file. They are matched separately because the path stands between them.
  EXPECT_NE(seen.find("初始化 auto-memory store: 入口路径"), std::string::npos) << seen;
  EXPECT_NE(seen.find("不是普通文件"), std::string::npos);
  EXPECT_EQ(fake.RequestCount(), 0u);
}

// As the members are initialised in order, |root| needs |store| and |topic| needs |root|.
struct RecallSetup {
  quarn::testing::TempDir store{"qrn-memory-"};
  std::string root = store.Join("mem").string();
  std::string topic = root + "/memory";
};

// Three model calls are scripted: two Read rounds and a closing text. The first reply waits until
// the selection has been asked, but not until it is answered, so the memory may arrive after
// either round. That is why requests[0] must lack it and requests[2] must have it, while
// requests[1] is left unchecked.
TEST(QrnMemoryTest, ARecalledMemoryReachesTheModelAfterTheFirstToolRound) {
  FakeDiredizar fake;
  RecallSetup s;
  s.store.WriteFile("mem/memory/feedback_testing.md", kFeedbackMemory);
  // This second memory is offered for selection but not chosen.
  s.store.WriteFile("mem/memory/user_role.md", "---\ndescription: backend engineer\ntype: user\n---\nGo and C++.\n");
  fake.SetMemorySelectHandler([](const DiredizarRequest&) { return selection(R"({"selected_memories":["feedback_testing.md"]})"); });
  fake.Enqueue(afterSelection(fake, toolTurn("r1", "Read", R"({"file_path":"notes.txt"})")));
  fake.Enqueue(toolTurn("r2", "Read", R"({"file_path":"notes.txt","offset":1})"));
  fake.Enqueue(textTurn("t1", "use scripts/check.sh"));

  HostOptions options;
  options.env = {"QUARN_MEMORY_DIR=" + s.root};
  options.projectFiles = {{"notes.txt", "one\n"}};
  QrnHost qrn(fake, options);
  std::vector<jsonvalue::Object> lines;
  // The query has several words; the two-letter prompt in the test above starts no selection.
  qrn.child().WriteLine(UserLine("how should I run the test suite here"));
  jsonvalue::Object result = qrn.NextResult(&lines, 60s);
  ASSERT_FALSE(result.IsNull());
  EXPECT_EQ(Str(result.Get("subtype")), "success");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);

  auto selections = fake.MemorySelectRequests();
  ASSERT_EQ(selections.size(), 1u);
  const jsonvalue::Object body = selections[0].body.AsObject();
  EXPECT_EQ(jsonvalue::IntValueStrict(body.Get("max_tokens")), 256);
  const std::string prompt = firstUserContent(selections[0]);
  EXPECT_TRUE(prompt.starts_with("Query: how should I run the test suite here\n\nAvailable memories:\n")) << prompt;
  // Each candidate is listed by file name, type and description, without its body.
  EXPECT_NE(prompt.find("- feedback_testing.md [feedback]: run the full suite before committing"), std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("- user_role.md [user]: backend engineer"), std::string::npos);

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The file was written moments ago, hence "saved today".
  const std::string header = "Memory (saved today): " + s.topic + "/feedback_testing.md:";
  EXPECT_EQ(userTexts(requests[0]).find(header), std::string::npos);
  const std::string later = userTexts(requests[2]);
  const size_t at = later.find(header);
  ASSERT_NE(at, std::string::npos) << later;
  // Searching from |at| ties the body text to the header found before it.
  EXPECT_NE(later.find("Run scripts/check.sh with every test", at), std::string::npos);
  // Delivered once, and the attachment record itself never reaches the host.
  EXPECT_EQ(later.find(header, at + 1), std::string::npos);
  EXPECT_TRUE(OfType(lines, "attachment").empty());
}

// The first scripted turn reads the selected topic file itself, so delivering it again would only
// repeat what the model has.
TEST(QrnMemoryTest, AMemoryTheModelReadMeanwhileIsNotRecalled) {
  FakeDiredizar fake;
  RecallSetup s;
  s.store.WriteFile("mem/memory/feedback_testing.md", kFeedbackMemory);
  fake.SetMemorySelectHandler([](const DiredizarRequest&) { return selection(R"({"selected_memories":["feedback_testing.md"]})"); });
  fake.Enqueue(afterSelection(fake, toolTurn("r1", "Read", R"({"file_path":")" + s.topic + R"(/feedback_testing.md"})")));
  fake.Enqueue(toolTurn("r2", "Read", R"({"file_path":"notes.txt"})"));
  fake.Enqueue(textTurn("t1", "done"));

  HostOptions options;
  options.env = {"QUARN_MEMORY_DIR=" + s.root};
  options.projectFiles = {{"notes.txt", "one\n"}};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("how should I run the test suite here"));
  jsonvalue::Object result = qrn.NextResult(nullptr, 60s);
  ASSERT_FALSE(result.IsNull());
  EXPECT_EQ(Str(result.Get("subtype")), "success");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The header is checked rather than the memory's body, because the body may well be in the
  // request as the result of the Read.
  EXPECT_EQ(userTexts(requests[2]).find("Memory (saved today): "), std::string::npos);
  EXPECT_EQ(fake.MemorySelectRequests().size(), 1u);
}

// The file name in the answer is valid and the JSON is complete, so the missing closing fence is
// all that sets it apart from a usable answer. Such an answer must be dropped without failing the
// turn.
TEST(QrnMemoryTest, AnUnclosedFenceDeliversNothingAndTheTurnSucceeds) {
  FakeDiredizar fake;
  RecallSetup s;
  s.store.WriteFile("mem/memory/feedback_testing.md", kFeedbackMemory);
  fake.SetMemorySelectHandler(
      [](const DiredizarRequest&) { return selection("```json\n{\"selected_memories\":[\"feedback_testing.md\"]}"); });
  fake.Enqueue(afterSelection(fake, toolTurn("r1", "Read", R"({"file_path":"notes.txt"})")));
  fake.Enqueue(toolTurn("r2", "Read", R"({"file_path":"notes.txt","offset":1})"));
  fake.Enqueue(textTurn("t1", "done"));

  HostOptions options;
  options.env = {"QUARN_MEMORY_DIR=" + s.root};
  options.projectFiles = {{"notes.txt", "one\n"}};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("how should I run the test suite here"));
  jsonvalue::Object result = qrn.NextResult(nullptr, 60s);
  ASSERT_FALSE(result.IsNull());
  EXPECT_EQ(Str(result.Get("subtype")), "success");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(userTexts(requests[2]).find("Memory (saved today): "), std::string::npos);
}

// Covers two limits of a recall: a long file is cut by its number of lines, and an entry that is
// not a regular file is neither listed nor read.
TEST(QrnMemoryTest, ALongTopicFileIsCutAndAPipeIsPassedOver) {
  FakeDiredizar fake;
  RecallSetup s;
  std::string longFile = "---\ndescription: every step of the release checklist\ntype: project\n---\n";
  // Four lines of front matter and 300 steps make 304 lines but just 2663 bytes, so the limit of
  // 200 lines applies and the one of 4096 bytes does not.
  for (int i = 1; i <= 300; ++i) longFile += "step " + std::to_string(i) + "\n";
  s.store.WriteFile("mem/memory/release.md", longFile);
  // The topic directory exists by now because release.md was written into it. Opening a pipe for
  // reading blocks while it has no writer, so an attempt to read this one could hang the session.
  ASSERT_EQ(::mkfifo((s.topic + "/pipe.md").c_str(), 0600), 0);
  // The answer names the pipe although it was not offered, so the name must also be passed over
  // when the selection comes back.
  fake.SetMemorySelectHandler(
      [](const DiredizarRequest&) { return selection(R"({"selected_memories":["release.md","pipe.md"]})"); });
  fake.Enqueue(afterSelection(fake, toolTurn("r1", "Read", R"({"file_path":"notes.txt"})")));
  fake.Enqueue(toolTurn("r2", "Read", R"({"file_path":"notes.txt","offset":1})"));
  fake.Enqueue(textTurn("t1", "done"));

  HostOptions options;
  options.env = {"QUARN_MEMORY_DIR=" + s.root};
  options.projectFiles = {{"notes.txt", "one\n"}};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("walk me through the release checklist"));
  jsonvalue::Object result = qrn.NextResult(nullptr, 60s);
  ASSERT_FALSE(result.IsNull());
  EXPECT_EQ(Str(result.Get("subtype")), "success");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);

  auto selections = fake.MemorySelectRequests();
  ASSERT_EQ(selections.size(), 1u);
  // The pipe is left out of the candidates already.
  EXPECT_EQ(firstUserContent(selections[0]).find("pipe.md"), std::string::npos);
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string later = userTexts(requests[2]);
  EXPECT_NE(later.find("Memory (saved today): " + s.topic + "/release.md:"), std::string::npos) << later;
  // The front matter's four lines and steps up to 196 make the first 200 lines.
  EXPECT_NE(later.find("step 196\n\n> This memory file was truncated (first 200 lines / 4096 byte limit). Use the "
                       "Read tool to view the complete file at: " + s.topic + "/release.md"),
            std::string::npos)
      << later;
  EXPECT_EQ(later.find("step 197"), std::string::npos);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
