/*
 * Checks what is put back into a conversation after it has been compacted: recently read files,
 * the plan, plan mode, the task list and the state of background agents. The first tests take the
 * pieces one by one, from normalising, counting and cutting file text to choosing files and
 * building a payload for each group. The fixture at the end runs the runtime's own pre-compact
 * hook and reads the attachments from the compact state. Groups are told apart by the
 * source_attachment_type of their payloads, and the two helpers that follow pull text and file
 * paths out of them.
 */
#include "agent/runtime/post_compact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/runtime/mcp_reminders.h"
#include "agent/runtime/post_compact_internal.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "turn_fixture.h"

namespace quarn::runtime {
namespace {

// The text of a payload's message content, blocks joined.
std::string postCompactPayloadText(const jsonvalue::Object& payload) {
  // Content may be one string or a list of blocks. Both become one string here, so the checks can
  // search for text whichever form a builder uses.
  const jsonvalue::Value& content = payload.Get("message").Get("content");
  if (content.IsString()) return std::string(content.AsString());
  std::string out;
  for (const auto& block : jsonvalue::SliceValue(content)) out += jsonvalue::StringValue(block.Get("text"));
  return out;
}

// The file paths of the imitated Read calls among |payloads|, in order.
std::vector<std::string> restoredReadPaths(const std::vector<jsonvalue::Object>& payloads) {
  constexpr std::string_view kCall = "Called the Read tool with the following input: ";
  std::vector<std::string> out;
  for (const auto& payload : payloads) {
    std::string text = postCompactPayloadText(payload);
    size_t at = text.find(kCall);
    // Payloads without the marker are skipped, so other groups may be mixed in.
    if (at == std::string::npos) continue;
    std::string json = text.substr(at + kCall.size());
    // The input JSON ends where the closing tag begins. Without the cut, the tag would be parsed
    // along with the object.
    json = json.substr(0, json.find("\n</system-reminder>"));
    out.push_back(jsonvalue::StringValue(testing::Obj(json).Get("file_path")));
  }
  return out;
}

TEST(PostCompactFileTextTest, NormalisingCountingAndBinary) {
  struct Case {
    std::string in, normalised;
    int64_t lines;
  } cases[] = {
      {"", "", 0},
      {"a", "a", 1},
      {"a\n", "a\n", 2},
      {"\xEF\xBB\xBFone\r\ntwo\rthree\r", "one\ntwo\nthree\n", 4},
      {"a\r\r\nb", "a\n\nb", 3},
      {"x\xEF\xBB\xBF", "x\xEF\xBB\xBF", 1},  // a mark after the start stays
      {"\xEF\xBB", "\xEF\xBB", 1},
  };
  // A leading byte order mark is dropped, and "\r\n" or a lone "\r" becomes "\n". In "a\r\r\nb"
  // the first "\r" stands alone and the second belongs to a pair, which gives two breaks. The line
  // count is the number of breaks plus one, so "a\n" has 2 lines, but empty text has 0.
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeCompactFileContent(c.in), c.normalised) << c.in;
    EXPECT_EQ(compactFileLineCount(c.normalised), c.lines) << c.in;
  }
  // Just the first 8000 bytes are searched for a zero byte. After 7999 letters it is the last byte
  // looked at, and one more letter moves it out of range. It is appended as a character because a
  // string literal "\0" would add nothing.
  std::string head(7999, 'a');
  EXPECT_FALSE(compactFileLooksBinary(""));
  EXPECT_TRUE(compactFileLooksBinary(head + '\0'));
  EXPECT_FALSE(compactFileLooksBinary(head + "a" + '\0'));
}

TEST(PostCompactFileTextTest, CutAtALineBreakWithTheNote) {
  const std::string note(kCompactFileTruncationNote);
  // The sizes below rest on this length. A limit of 5000 tokens at four bytes each is 20000 bytes,
  // and the note takes 98 of them, which leaves 19902 for text. A change to the note's wording
  // changes those figures.
  ASSERT_EQ(note.size(), 98u);
  // 30000 bytes of lines of 100 bytes: the cut ends at the last line break
  // within 20000 - 98 bytes.
  std::string lines;
  while (lines.size() < 30000) lines += std::string(99, 'l') + "\n";
  // Line breaks stand at offsets 99, 199 and so on. The last one within the first 19902 bytes is
  // at 19899, and the text is cut just before it.
  auto [cut, wasCut] = truncateCompactFileContent(lines, 5000);
  EXPECT_TRUE(wasCut);
  ASSERT_TRUE(cut.ends_with(note));
  EXPECT_EQ(cut.size() - note.size(), 19899u);  // 199 lines of 100, the last break dropped
  EXPECT_EQ(cut.substr(0, 19899), lines.substr(0, 19899));

  struct Case {
    std::string text;
    bool cut;
    std::string result;  // "" when the text is kept as is
  } cases[] = {
      {std::string(20000, 'a'), false, ""},                                 // 4 * limit >= length
      {std::string(19997, 'a') + std::string(5000, '\n'), false, ""},        // trimmed fits
      {std::string(30000, ' '), false, ""},                                  // blank
      {std::string(30000, 'a'), true, std::string(19902, 'a') + note},       // no line break
      {"\n" + std::string(30000, 'a'), true, "\n" + std::string(19901, 'a') + note},  // break at 0 kept
      {std::string(19901, 'a') + "\xC3\xA9" + std::string(20000, 'b'), true, std::string(19901, 'a') + note},
      {std::string(19902, '\n') + std::string(20004, 'b'), true, note.substr(2)},
  };
  // The second case is 24997 bytes long but 19997 once trimmed, so it is kept with its white
  // space. A break at offset 0 is not used as the cut, since nothing would remain before it. The
  // two-byte letter starts at offset 19901 and would be split at 19902, so the cut moves back by
  // one. In the last case the part kept is all line breaks, and the result is the note without its
  // first two bytes.
  for (const auto& c : cases) {
    auto [out, wasCutCase] = truncateCompactFileContent(c.text, 5000);
    EXPECT_EQ(wasCutCase, c.cut) << c.text.substr(0, 40);
    EXPECT_EQ(out, c.result.empty() ? c.text : c.result) << c.text.substr(0, 40);
  }
}

// The bounded reader gives what the whole text would: a "\r\n" split by a
// read, a mark and a long file are followed piece by piece.
TEST(PostCompactFileTextTest, TheStreamingReaderMatchesTheWholeText) {
  testing::TempDir dir;
  std::string crlf;
  while (crlf.size() < 65535) crlf += "x";
  crlf += "\r\n";  // "\r" is the last byte of the first read
  while (crlf.size() < 400000) crlf += "line of text\r\n";
  // The long run of breaks has text after it, so it is not trailing white space. The reader learns
  // this only after passing 300000 bytes, far beyond what it will show, and still has to count
  // those lines.
  std::string gap = std::string(10000, 't') + std::string(300000, '\n') + std::string(20000, 'u');
  std::string small = "\xEF\xBB\xBF" "a\r\nb\r";
  // The same file is written again for each text. The first two are longer than 262144 bytes after
  // normalising and are not held whole, while the last one is.
  for (const std::string& text : {crlf, gap, small}) {
    auto path = dir.WriteFile("f.txt", text).string();
    auto read = readCompactFileText(path);
    ASSERT_TRUE(read.has_value());
    const std::string whole = normalizeCompactFileContent(text);
    EXPECT_EQ(read->TotalLines, compactFileLineCount(whole));
    EXPECT_EQ(read->Whole, whole.size() <= 262144);
    auto attachment = readFileCompactAttachment({.DisplayPath = "f.txt", .MTime = 1, .ReadPath = path});
    ASSERT_TRUE(attachment.has_value());
    const jsonvalue::Value& file = attachment->Content.Get("file");
    EXPECT_EQ(jsonvalue::StringValue(file.Get("content")), truncateCompactFileContent(whole, 5000).Text);
    // The count covers the full file even when the content beside it was cut, so a reader of the
    // attachment can tell how much is absent.
    EXPECT_EQ(jsonvalue::IntValue(file.Get("total_lines")), compactFileLineCount(whole));
    EXPECT_EQ(jsonvalue::IntValue(file.Get("start_line")), 1);
    EXPECT_EQ(jsonvalue::StringValue(file.Get("file_path")), "f.txt");
    EXPECT_EQ(jsonvalue::StringValue(attachment->Additional.Get("filename")), "f.txt");
  }
}

TEST(PostCompactFileTextTest, PipesHugeAndBinaryFilesGiveNothing) {
  testing::TempDir dir;
  // A named pipe with no writer: refused without blocking.
  const std::string fifo = dir.Join("pipe").string();
  // Opening a pipe for reading normally waits until a writer opens it, so a plain open would hang
  // this test rather than fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(readCompactFileText(fifo).has_value());
  EXPECT_FALSE(readCompactFileText(dir.str()).has_value());
  EXPECT_FALSE(readCompactFileText(dir.Join("missing").string()).has_value());
  // 3 GB of holes reads as zero bytes: binary after the first read.
  const std::string sparse = dir.Join("sparse").string();
  {
    int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The shift is done in off_t because 3 << 30 is 3221225472, more than a 32-bit int can hold.
    // The file takes almost no disk space where holes are supported.
    ASSERT_EQ(::ftruncate(fd, off_t{3} << 30), 0);
    ::close(fd);
  }
  EXPECT_FALSE(readCompactFileText(sparse).has_value());
  // A file that cannot be read gives an empty group, not an error, so the rest of the compaction
  // can go on.
  EXPECT_TRUE(buildSingleReadFileCompactMessages("s", {.DisplayPath = "sparse", .ReadPath = sparse}).empty());
  // A zero byte after the first 8000 bytes is text.
  auto late = dir.WriteFile("late", std::string(8000, 'a') + std::string(1, '\0')).string();
  // The zero byte is at offset 8000 here and at offset 7999 in the next file, the two sides of the
  // limit.
  EXPECT_TRUE(readCompactFileText(late).has_value());
  auto early = dir.WriteFile("early", std::string(7999, 'a') + std::string(1, '\0')).string();
  EXPECT_FALSE(readCompactFileText(early).has_value());
  // Short text in more white space than is ever shown, and a blank file.
  auto padded = dir.WriteFile("padded", "text" + std::string(300000, ' ')).string();
  // Trimmed, the four letters are well under the limit, so the text does not qualify for a cut.
  // Yet its 300004 bytes are more than the 262144 held whole, and no attachment is made.
  EXPECT_FALSE(readFileCompactAttachment({.DisplayPath = "padded", .ReadPath = padded}).has_value());
  // Ideographic spaces (three bytes each) split by a read are still white
  // space; a letter after them makes the text long enough to cut.
  std::string wide = "tt";
  // After the two letters, the first 65536 bytes hold 21844 full spaces and two bytes of the next
  // one. A reader that judged each piece alone would see a broken character there and take it for
  // text.
  for (int i = 0; i < 100000; ++i) wide += "\xE3\x80\x80";
  auto widePath = dir.WriteFile("wide", wide).string();
  EXPECT_FALSE(readFileCompactAttachment({.DisplayPath = "wide", .ReadPath = widePath}).has_value());
  // The letter at the end makes the trimmed length 300003 bytes, over the limit, so the same
  // spaces now lead to a cut and an attachment.
  widePath = dir.WriteFile("wide", wide + "x").string();
  auto cut = readFileCompactAttachment({.DisplayPath = "wide", .ReadPath = widePath});
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(jsonvalue::StringValue(cut->Content.Get("file").Get("content")),
            truncateCompactFileContent(wide + "x", 5000).Text);
  auto blank = dir.WriteFile("blank", " \n ").string();
  EXPECT_FALSE(readFileCompactAttachment({.DisplayPath = "blank", .ReadPath = blank}).has_value());
}

TEST(PostCompactFileCandidatesTest, NewestFiveDistinctAndNotExcluded) {
  context::ReadFileState files{{"/p/a", 1}, {"/p/b", 6}, {"/p/c", 3}, {"/p/d", 4}, {"/p/e", 5},
                               {"/p/f", 2}, {"/p/plan.md", 99}, {" ", 50}};
  // The plan is excluded despite its newest time, and the blank name is dropped. Six files remain
  // for five places, and /p/a with the oldest time is left out.
  auto picked = selectedPostCompactFileCandidates(files, {"/p/plan.md"}, "/p");
  std::vector<std::string> order;
  for (const auto& c : picked) order.push_back(c.ReadPath);
  EXPECT_EQ(order, (std::vector<std::string>{"/p/b", "/p/e", "/p/d", "/p/c", "/p/f"}));

  // A relative and an absolute name of one file give one candidate; equal
  // times go by resolved path.
  auto same = selectedPostCompactFileCandidates({{"/p/x", 7}, {"x", 7}, {"./w", 7}}, {}, "/p");
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[0].ReadPath, "/p/w");
  EXPECT_EQ(same[0].DisplayPath, "./w");
  EXPECT_EQ(same[1].ReadPath, "/p/x");
  EXPECT_EQ(same[1].DisplayPath, "/p/x");
  EXPECT_EQ(resolveCompactReadFilePath(" sub/../y ", "/root"), "/root/y");
  EXPECT_EQ(resolveCompactReadFilePath("", "/root"), "");
}

TEST(PostCompactFileCandidatesTest, AFileOverTheBudgetIsPassedOver) {
  testing::TempDir dir;
  // Each escaped "<" takes six bytes of JSON: two such files exceed 50000
  // tokens, so the second is passed over and the small third still added.
  auto big1 = dir.WriteFile("big1", std::string(30000, '<')).string();
  auto big2 = dir.WriteFile("big2", std::string(30000, '<')).string();
  auto small = dir.WriteFile("small", "hello\n").string();
  // The entries are display path, time and read path, newest first. The total is checked for each
  // file in turn, and one that does not fit does not end the loop.
  auto payloads = buildReadFileCompactMessages(
      "s", {{"big1", 3, big1}, {"big2", 2, big2}, {"small", 1, small}});
  EXPECT_EQ(restoredReadPaths(payloads), (std::vector<std::string>{"big1", "small"}));
  for (const auto& p : payloads) {
    EXPECT_EQ(jsonvalue::StringValue(p.Get("source_attachment_type")), "post_compact_file_restore");
    EXPECT_EQ(jsonvalue::StringValue(p.Get("session_id")), "s");
  }
  // Each file is cut to 19902 of its 30000 bytes before it is measured, and at six bytes each
  // those make 119412 bytes of JSON. One payload above 25000 tokens is what makes two of them
  // exceed 50000.
  EXPECT_GT(estimateCompactPayloadTokens(buildSingleReadFileCompactMessages("s", {"big1", 3, big1})), 25000);
}

TEST(PostCompactPlanTest, SlugsAndPlanMode) {
  struct Case {
    std::optional<std::string> slug;
    std::string path;
  } cases[] = {
      {std::nullopt, ""}, {" ", ""}, {"a/b", ""}, {"a\\b", ""}, {".", ""}, {"..", ""},
      {" my-plan ", "/cfg/plans/my-plan.md"},
  };
  // A slug has to be a single file name. One that is absent, blank, a dot name or holds a
  // separator of either kind gives no path, which keeps the plan directly inside the plans
  // directory.
  for (const auto& c : cases) EXPECT_EQ(planPathForSlug("/cfg", c.slug), c.path) << c.slug.value_or("(none)");

  testing::TempDir dir;
  auto plan = dir.WriteFile("plans/p.md", "1. do it\n").string();
  auto reference = buildPlanFileReferenceCompactMessages("s", plan);
  ASSERT_EQ(reference.size(), 1u);
  EXPECT_EQ(jsonvalue::StringValue(reference[0].Get("source_attachment_type")), "plan_file_reference");
  EXPECT_NE(postCompactPayloadText(reference[0]).find("A plan file exists from plan mode at: " + plan +
                                                     "\n\nPlan contents:\n\n1. do it"),
            std::string::npos);
  // There is nothing to quote from a missing or blank plan, so the reference is left out in both
  // cases.
  EXPECT_TRUE(buildPlanFileReferenceCompactMessages("s", dir.Join("plans/none.md").string()).empty());
  dir.WriteFile("plans/blank.md", "  \n");
  EXPECT_TRUE(buildPlanFileReferenceCompactMessages("s", dir.Join("plans/blank.md").string()).empty());

  // The mode decides here, not the file: an existing plan gives no message while plan mode is off.
  EXPECT_TRUE(buildPlanModeCompactMessages("s", false, plan).empty());
  auto exists = buildPlanModeCompactMessages("s", true, plan);
  ASSERT_EQ(exists.size(), 1u);
  EXPECT_NE(postCompactPayloadText(exists[0]).find("A plan file already exists at " + plan), std::string::npos);
  // With plan mode on, a missing file changes the wording but not the presence of the message, so
  // the mode itself is still restored.
  auto missing = buildPlanModeCompactMessages("s", true, dir.Join("plans/none.md").string());
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(postCompactPayloadText(missing[0]).find("No plan file exists yet"), std::string::npos);
  EXPECT_EQ(jsonvalue::StringValue(missing[0].Get("source_attachment_type")), "plan_mode");
}

TEST(PostCompactTasksTest, TaskListAndBackgroundAgents) {
  auto task = [](std::string_view json) { return testing::Obj(json); };
  std::vector<jsonvalue::Object> tasks = {
      task(R"({"id":"1","subject":"a","description":"d","status":"pending","blocks":[],"blockedBy":[]})"),
      task(R"({"id":"2","subject":"b","description":"d","status":"done"})"),
      task(R"({"id":"3","subject":"c","description":"d","status":"completed","type":"x"})"),
      task(R"({"id":"4","subject":"e","description":"d","status":"in_progress","blocks":[],"blockedBy":[]})"),
      task(R"({"id":5,"subject":"f","description":"d","status":"completed"})"),
      task(R"({"id":"6","subject":"g","description":"d","status":"completed","blocks":[],"blockedBy":["1"]})"),
  };
  // Tasks 1, 4 and 6 are kept, the ones that carry both blocks and blockedBy. Being completed or
  // blocked does not remove a task, as 6 shows. The others lack both lists, and also have an
  // unknown status, a type or a numeric id.
  auto list = buildTaskListCompactMessages(" s ", tasks);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(jsonvalue::StringValue(list[0].Get("uuid")).starts_with("runtime-task-list-"));
  EXPECT_EQ(jsonvalue::StringValue(list[0].Get("type")), "attachment");
  EXPECT_EQ(jsonvalue::StringValue(list[0].Get("session_id")), "s");
  EXPECT_EQ(jsonvalue::StringValue(list[0].Get("source_attachment_type")), "task_list");
  const jsonvalue::Value& attachment = list[0].Get("attachment");
  EXPECT_EQ(jsonvalue::StringValue(attachment.Get("type")), "task_reminder");
  EXPECT_EQ(jsonvalue::IntValue(attachment.Get("item_count")), 3);
  std::vector<std::string> ids;
  for (const auto& item : jsonvalue::SliceValue(attachment.Get("content"))) ids.push_back(jsonvalue::StringValue(item.Get("id")));
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "4", "6"}));
  // With no task left to list there is no payload at all, instead of one with a count of 0.
  EXPECT_TRUE(buildTaskListCompactMessages("s", {tasks[1], tasks[2]}).empty());

  std::vector<jsonvalue::Object> agents = {
      task(R"({"type":"local_agent","id":"late","status":"running","start_time":20,"description":"Later",
        "progress":{"summary":" halfway "},"summary":"other","output_file":"/o/late"})"),
      task(R"({"type":"local_agent","agent_id":"failed","id":"x","status":"failed","startTime":10,
        "subject":"Broke","error":" boom "})"),
      task(R"({"type":"local_agent","id":"waiting","status":"pending","start_time":1})"),
      task(R"({"type":"local_agent","id":"seen","status":"completed","retrieved":true})"),
      task(R"({"type":"local_agent","id":"told","status":"completed","notified":true})"),
      task(R"({"type":"local_agent","status":"running"})"),
      task(R"({"type":"local_bash","id":"shell","status":"running"})"),
      task(R"({"type":"local_agent","id":"alpha","status":"completed","start_time":"5","notified":"true"})"),
  };
  std::vector<std::string> order;
  // Running, failed and completed agents are chosen, sorted by start time under either spelling of
  // the key. Pending agents, those already retrieved or notified, records without an id and shell
  // tasks are left out.
  for (const auto& t : selectedAsyncAgentCompactTasks(agents)) order.push_back(jsonvalue::StringValue(t.Get("id")));
  // A start time given as text counts as 0; "true" as text is not true.
  EXPECT_EQ(order, (std::vector<std::string>{"alpha", "x", "late"}));
  auto status = buildAsyncAgentCompactMessages("s", agents);
  ASSERT_EQ(status.size(), 3u);
  // This record has no description, so its subject is shown in that place, and the trimmed error
  // text follows as the delta.
  EXPECT_NE(postCompactPayloadText(status[1]).find("Task failed (type: local_agent) (status: failed) "
                                                   "(description: Broke) Delta: boom"),
            std::string::npos)
      << postCompactPayloadText(status[1]);
  const std::string running = postCompactPayloadText(status[2]);
  // The record has two summaries. The one inside progress is shown, trimmed, and not the "other"
  // at the top level.
  EXPECT_NE(running.find("Background agent \"Later\" (late) is still running. Progress: halfway"), std::string::npos)
      << running;
  EXPECT_NE(running.find("/o/late"), std::string::npos);
  EXPECT_EQ(jsonvalue::StringValue(status[2].Get("source_attachment_type")), "task_status");
}

TEST(PostCompactRawMessagesTest, TaggedCopies) {
  auto message = protocol::DecodeMessage(testing::Obj(R"({"type":"user","message":{"role":"user","content":"x"}})"));
  ASSERT_TRUE(message.has_value());
  protocol::ReceivedMessage empty;
  // The group name is trimmed, and the message that has no raw JSON is skipped.
  auto out = compactRawMessages(" group ", {*message, empty});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(jsonvalue::StringValue(out[0].Get("source_attachment_type")), "group");
  // The tag goes on a copy. Written into the original, it would mark the live conversation's own
  // message as an attachment.
  EXPECT_FALSE(message->Raw.Has("source_attachment_type"));
}

// The runtime's pre-compact hook fills the groups from the conversation,
// the executor, the bootstrap and host states.
struct PostCompactRuntimeTest : TurnFixture {
  // Takes the hook from the run options, as a turn would, and returns the attachments of all
  // groups. The state belongs to the runtime, so a second call in one test sees what the first
  // left unless the hook replaces it.
  std::vector<jsonvalue::Object> RunPreCompact() {
    loop::RunOptions options = RuntimeTestPeer::RunOptions(*runtime, Query());
    // EXPECT is used because the ASSERT macros return without a value, which this function's
    // return type does not allow.
    EXPECT_TRUE(options.PreCompactHook);
    auto result = options.PreCompactHook(platform::Context::Background(),
                                         loop::PreCompactHookRequest{.SessionID = kTurnSession, .Trigger = "auto"});
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return runtime->ConversationState()->CompactState()->Snapshot().Attachments;
  }
  // Keeps one group and leaves its payloads in order, so a test can compare the sequence as well
  // as the contents.
  static std::vector<jsonvalue::Object> Group(const std::vector<jsonvalue::Object>& all, std::string_view name) {
    std::vector<jsonvalue::Object> out;
    for (const auto& p : all) {
      if (jsonvalue::StringValue(p.Get("source_attachment_type")) == name) out.push_back(p);
    }
    return out;
  }
};

TEST_F(PostCompactRuntimeTest, FilesByTimeWithoutPlanOrMemoryFiles) {
  auto conversation = runtime->ConversationState();
  for (int i = 0; i < 6; ++i) {
    auto path = dir.WriteFile("project/f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
    // The times run from 100 to 105, so f5 is the newest and f0 is the sixth, beyond the five that
    // are restored.
    conversation->SeedReadState(path.string(), 100 + i);
  }
  auto memory = dir.WriteFile("project/AGENTS.md", "rules\n").string();
  conversation->SeedReadState(memory, 1000);
  // The memory file and the plan have the latest times. Without being excluded they would take the
  // first two places and push f1 and f2 out.
  conversation->RegisterLoadedMemoryPath(memory);
  // The slug ties the session to config/plans/my-plan.md, which is how the hook finds the plan for
  // its own group and keeps it out of the files.
  runtime->Bootstrap()->SetPlanSlug(kTurnSession, "my-plan");
  auto plan = dir.WriteFile("config/plans/my-plan.md", "the plan\n").string();
  conversation->SeedReadState(plan, 1001);

  auto all = RunPreCompact();
  std::vector<std::string> expected;
  for (int i = 5; i >= 1; --i) expected.push_back(dir.Join("project/f" + std::to_string(i) + ".txt").string());
  EXPECT_EQ(restoredReadPaths(Group(all, "post_compact_file_restore")), expected);
  auto reference = Group(all, "plan_file_reference");
  ASSERT_EQ(reference.size(), 1u);
  EXPECT_NE(postCompactPayloadText(reference[0]).find("the plan"), std::string::npos);
  EXPECT_TRUE(Group(all, "plan_mode").empty());
  EXPECT_TRUE(Group(all, "task_list").empty());

  // A named pipe and a 3 GB sparse file read last take two places among the
  // five and give nothing.
  const std::string fifo = dir.Join("project/pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  conversation->SeedReadState(fifo, 2000);
  const std::string sparse = dir.Join("project/sparse.log").string();
  {
    int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{3} << 30), 0);
    ::close(fd);
  }
  conversation->SeedReadState(sparse, 2001);
  // The choice of five is made before the files are opened, and places that yield nothing are not
  // filled again. That leaves f5, f4 and f3.
  expected.resize(3);
  EXPECT_EQ(restoredReadPaths(Group(RunPreCompact(), "post_compact_file_restore")), expected);

  // Files that are gone leave the group empty, and it is deleted.
  for (int i = 0; i < 6; ++i) std::filesystem::remove(dir.Join("project/f" + std::to_string(i) + ".txt"));
  // The group still held three files from the run before. Leaving it alone when there is nothing
  // new would bring back text of files that no longer exist.
  EXPECT_TRUE(Group(RunPreCompact(), "post_compact_file_restore").empty());
}

TEST_F(PostCompactRuntimeTest, PlanModeAndTasks) {
  runtime->HostState()->SetPermissionMode("plan");
  // Both records go into the same task store. The one with blocks and blockedBy ends up in the
  // task list and the agent in the status group, one payload each.
  runtime->Tools()->tasks().put("t1", testing::Obj(R"({"id":"t1","subject":"s","description":"d","status":"pending","blocks":[],"blockedBy":[]})"));
  runtime->Tools()->tasks().put("a1", testing::Obj(R"({"type":"local_agent","id":"a1","status":"running","description":"Scan"})"));
  auto all = RunPreCompact();
  auto mode = Group(all, "plan_mode");
  ASSERT_EQ(mode.size(), 1u);
  // No plan is known: the default plan path under the configuration directory.
  EXPECT_NE(postCompactPayloadText(mode[0]).find("No plan file exists yet. You should create your plan at " +
                                                 dir.Join("config/plans/plan.md").string()),
            std::string::npos)
      << postCompactPayloadText(mode[0]);
  ASSERT_EQ(Group(all, "task_list").size(), 1u);
  ASSERT_EQ(Group(all, "task_status").size(), 1u);
  EXPECT_NE(postCompactPayloadText(Group(all, "task_status")[0]).find("\"Scan\" (a1) is still running"),
            std::string::npos);
}

}  // namespace
}  // namespace quarn::runtime
