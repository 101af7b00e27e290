// Read, Write and Edit through the qrn binary: the model's scripted tool
// calls run in a real project directory, and what the tools answer reaches
// the fake model server as tool results.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "protocol/jsonvalue/value.h"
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

// Sent by Qrn::initialize(), which takes the first control_response it reads as the answer and
// does not compare the request id.
constexpr const char* kInitialize =
    R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize"}})";

std::string str(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

// A missing line, undecodable text and a JSON value that is not an object all become an empty
// object, so callers can look up "type" without checking first and simply match no known type.
jsonvalue::Object parse(const std::optional<std::string>& line) {
  if (!line) return {};
  auto v = jsonvalue::DecodeFirst(*line);
  return v && v->IsObject() ? v->AsObject() : jsonvalue::Object();
}

// A turn that calls one tool with |inputJSON|.
testing::HttpResponse toolTurn(std::string id, std::string name, std::string inputJSON) {
  // The input is streamed as a single fragment, and the stop reason "tool_use" marks the turn as
  // one that waits for a tool result. |inputJSON| must already be JSON text.
  return testing::StreamReply(SseTurn().Start().ToolUse(std::move(id), std::move(name), {std::move(inputJSON)}).Stop("tool_use"));
}

// The text of the tool_result for |id| in the request the fake received.
std::string toolResultText(const testing::DiredizarRequest& request, std::string_view id, bool* isError = nullptr) {
  // Messages are searched from the oldest and the first matching block wins. Since a tool's result
  // travels in the request after the turn that called it, the result of the reply enqueued at
  // index n is looked up in request n + 1. |isError| is left untouched when nothing matches.
  for (const auto& message : request.body.Get("messages").AsList()) {
    for (const auto& block : message.Get("content").AsList()) {
      if (str(block.Get("type")) != "tool_result" || str(block.Get("tool_use_id")) != id) continue;
      if (isError) *isError = block.Get("is_error").AsBool();
      const jsonvalue::Value& content = block.Get("content");
      // Tool result content comes either as a plain string or as a list of parts; the texts of a
      // list are joined without a separator.
      if (content.IsString()) return std::string(content.AsString());
      std::string text;
      for (const auto& part : content.AsList()) text += str(part.Get("text"));
      return text;
    }
  }
  // The marker names the missing id, so a failed comparison prints which result was absent instead
  // of an empty string.
  return "<no tool_result " + std::string(id) + ">";
}

// Keeps the permission bits together with setuid, setgid and sticky. A failed stat gives 0, so a
// missing file fails a comparison with modes such as 0644.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// One run of the binary with its own home and project directories, driven as a host would drive it
// over line-based JSON. The process starts in the constructor, so tests create their project files
// afterwards, before the first message is sent. The fake server passed in must already be
// listening, since its URL goes into the environment.
class Qrn {
 public:
  Qrn(const FakeDiredizar& fake, std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env;
    // The parent environment is passed on minus whatever could steer the run: product and API
    // settings, the model, the home directory and proxies, which might divert requests from the
    // fake server. For example HTTPS_PROXY and no_proxy are both dropped, by the upper-case and
    // lower-case searches.
    for (const std::string& kv : platform::Environ()) {
      std::string name = kv.substr(0, kv.find('='));
      if (name.starts_with("QUARN_") || name.starts_with("DIREDIZAR_") || name.starts_with("OPENAI_") ||
          name == "HOME" || name == "MODEL" || name.find("PROXY") != std::string::npos ||
          name.find("proxy") != std::string::npos) {
        continue;
      }
      env.push_back(kv);
    }
    env.push_back("HOME=" + home_.str());
    // Points the managed settings into the temporary home, so settings installed on the machine do
    // not affect the result.
    env.push_back("QUARN_MANAGED_SETTINGS_PATH=" + home_.Join("managed.json").string());
    env.push_back("DIREDIZAR_BASE_URL=" + fake.url());
    env.push_back("DIREDIZAR_API_KEY=test-key");
    env.push_back("DIREDIZAR_MODEL=zadivo-mezzo-4-6");
    // Appended after the filter, so QUARN_ variables a test asks for reach the child even though
    // inherited ones are removed.
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // The binary's path goes in front of the test's arguments because the list is the child's
    // whole command line.
    args.insert(args.begin(), QRN_BINARY);
    child_.emplace(args, ChildOptions{.env = env, .dir = project_.str()});
  }

  Child& child() { return *child_; }
  const quarn::testing::TempDir& project() const { return project_; }
  const quarn::testing::TempDir& home() const { return home_; }
  // Every line the host read, as written.
  const std::vector<std::string>& lines() const { return lines_; }

  // Lines up to the next result; can_use_tool requests are answered with allow.
  // The tools asked about are kept in |asked|.
  jsonvalue::Object nextResult(std::vector<std::string>* asked = nullptr) {
    // The 30 seconds apply to each line, not to the whole turn. When no line comes, the empty
    // object returned has no "success" subtype, so the caller's assertion fails.
    for (;;) {
      auto line = child_->ReadLine(30s);
      if (!line) return {};
      lines_.push_back(*line);
      jsonvalue::Object m = parse(line);
      const std::string type = str(m.Get("type"));
      if (type == "result") return m;
      // Kept for toolUseResult(), which therefore finds only tool calls whose messages were read
      // by an earlier nextResult().
      if (type == "user") seen_.push_back(m);
      if (type == "control_request" && str(m.Get("request").AsObject().Get("subtype")) == "can_use_tool") {
        if (asked) asked->push_back(str(m.Get("request").AsObject().Get("tool_name")));
        const std::string id = str(m.Get("request_id"));
        // The input is sent back unchanged as updatedInput, so the tool runs with what the model
        // gave. Stringify returns JSON text, which is why it is spliced in without quotes, while
        // the id is placed between quotes as it stands.
        const std::string input = jsonvalue::Stringify(m.Get("request").AsObject().Get("input"));
        child_->WriteLine(R"({"type":"control_response","response":{"subtype":"success","request_id":")" + id +
                          R"(","response":{"behavior":"allow","updatedInput":)" + input + "}}}");
      }
    }
  }

  // Sends initialize and waits for its answer, so the permission handler is
  // in place before the first turn.
  void initialize() {
    // Lines read while waiting here are not added to lines(). The method returns void because
    // ASSERT_TRUE needs that; a failure leaves this helper but does not by itself stop the calling
    // test.
    child_->WriteLine(kInitialize);
    for (;;) {
      auto line = child_->ReadLine(30s);
      ASSERT_TRUE(line) << "no answer to initialize";
      if (str(parse(line).Get("type")) == "control_response") return;
    }
  }

  // The structured result the host saw for the tool call |id|.
  jsonvalue::Object toolUseResult(std::string_view id) const {
    // The id is found in a content block inside "message", but the structured result sits beside
    // "message" at the top level of the line. An empty object means no such call was seen, or that
    // it carried no structured object.
    for (const auto& m : seen_) {
      for (const auto& block : m.Get("message").Get("content").AsList()) {
        if (str(block.Get("tool_use_id")) == id && m.Get("tool_use_result").IsObject()) {
          return m.Get("tool_use_result").AsObject();
        }
      }
    }
    return {};
  }

  // |text| is put inside a JSON string as it is, so it must hold no quotes, backslashes or control
  // characters.
  void send(std::string_view text) {
    child_->WriteLine(R"({"type":"user","message":{"role":"user","content":")" + std::string(text) + R"("}})");
  }

 private:
  // Members are destroyed in reverse order, so the child goes before the two directories it runs
  // in. Both directories must also be declared before child_, since the constructor uses their
  // paths to start it.
  quarn::testing::TempDir home_;
  quarn::testing::TempDir project_;
  std::optional<Child> child_;
  std::vector<jsonvalue::Object> seen_;  // user messages
  std::vector<std::string> lines_;
};

TEST(QrnFileToolsTest, ReadDedupAndWrite) {
  FakeDiredizar fake;
  fake.Enqueue(toolTurn("r1", "Read", R"({"file_path":"notes.txt"})"));
  fake.Enqueue(toolTurn("r2", "Read", R"({"file_path":"notes.txt"})"));
  // The two spaces before the newline are deliberate: the file is later expected to hold "hi" and
  // a newline, so Write strips trailing blanks. The directories new/dir do not exist beforehand
  // and must be created by the tool.
  fake.Enqueue(toolTurn("w1", "Write", R"({"file_path":"new/dir/x.txt","content":"hi  \n"})"));
  fake.Enqueue(toolTurn("w2", "Write", R"({"file_path":"notes.txt","content":"fresh\n"})"));
  fake.Enqueue(testing::StreamReply(SseTurn::TextTurn({"done"})));
  Qrn qrn(fake, {"--permission-prompt-tool", "stdio"});
  // The bytes FF FE are the UTF-16 little-endian byte order mark, and each ASCII character follows
  // as itself and a zero byte: 'a' becomes 61 00. The two-element braces keep the zero, which a C
  // string would end at.
  std::string utf16 = "\xff\xfe";
  for (char c : std::string("a\nb\n")) utf16 += std::string{c, '\0'};
  const auto notes = qrn.project().WriteFile("notes.txt", utf16);
  ::chmod(notes.c_str(), 0600);
  qrn.initialize();
  qrn.send("work on the notes");
  std::vector<std::string> asked;
  jsonvalue::Object result = qrn.nextResult(&asked);
  ASSERT_EQ(str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  // One request per enqueued reply: the prompt itself, then one after each of the four tool calls.
  ASSERT_EQ(fake.RequestCount(), 5u);
  const auto requests = fake.Requests();
  // The model sees decoded text with numbered lines. "a\nb\n" counts as three lines, the third
  // empty, because the final newline starts another.
  EXPECT_TRUE(toolResultText(requests[1], "r1").starts_with("1\ta\n2\tb\n3\t\n\n<system-reminder>\n"))
      << toolResultText(requests[1], "r1");
  EXPECT_TRUE(toolResultText(requests[2], "r2").starts_with("File unchanged since last read."));
  EXPECT_EQ(toolResultText(requests[3], "w1"), "File created successfully at: new/dir/x.txt");
  EXPECT_EQ(qrn.project().ReadFile("new/dir/x.txt"), "hi\n");
  EXPECT_EQ(modeOf(qrn.project().Join("new/dir/x.txt")), 0644u);
  EXPECT_EQ(modeOf(qrn.project().Join("new/dir")), 0755u);
  // Overwriting keeps what the file already was: the new text is written back in UTF-16 with its
  // byte order mark, and the mode stays 0600.
  EXPECT_EQ(toolResultText(requests[4], "w2"), "The file notes.txt has been updated successfully.");
  std::string want = "\xff\xfe";
  for (char c : std::string("fresh\n")) want += std::string{c, '\0'};
  EXPECT_EQ(qrn.project().ReadFile("notes.txt"), want);
  EXPECT_EQ(modeOf(notes), 0600u);
  // End of input is what tells the child to finish, so it is expected to exit within the 20
  // seconds.
  qrn.child().CloseStdin();
  EXPECT_TRUE(qrn.child().Wait(20s).has_value());
}

// An Edit of one line in a file of some megabytes: the result that carries
// the whole old file and its whole-file patch (lines of several megabytes,
// written out in pieces) reaches the host and the transcript whole.
TEST(QrnFileToolsTest, EditOfALargeFileReachesHostAndTranscriptWhole) {
  std::string content;
  // Each line mixes a two-byte character, markup characters, quotes and a tab, so escaping is
  // exercised throughout. The lines come to about 424,000 bytes; the original plus a patch that
  // holds both versions makes three copies, about 1.27 million bytes, which passes the 1 MiB mark
  // checked below. A much smaller count would not.
  for (int i = 0; i < 15000; ++i) content += "line " + std::to_string(i) + " \xc3\xa9<&>\"quoted\"\tend\n";
  FakeDiredizar fake;
  fake.Enqueue(toolTurn("r1", "Read", R"({"file_path":"big.txt","offset":1,"limit":5})"));
  fake.Enqueue(toolTurn("e1", "Edit", R"({"file_path":"big.txt","old_string":"line 7 \u00e9","new_string":"line seven \u00e9"})"));
  fake.Enqueue(testing::StreamReply(SseTurn::TextTurn({"done"})));
  Qrn qrn(fake, {"--permission-mode", "bypassPermissions"});
  qrn.project().WriteFile("big.txt", content);
  qrn.send("edit it");
  jsonvalue::Object result = qrn.nextResult();
  ASSERT_EQ(str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  std::string edited = content;
  edited.replace(edited.find("line 7 "), 7, "line seven ");
  EXPECT_EQ(qrn.project().ReadFile("big.txt"), edited);

  const jsonvalue::Object e1 = qrn.toolUseResult("e1");
  ASSERT_TRUE(e1.Get("originalFile").IsString());
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print two copies of the whole
  // file.
  EXPECT_TRUE(e1.Get("originalFile").AsString() == content);
  const jsonvalue::List hunks = e1.Get("structuredPatch").AsList();
  ASSERT_EQ(hunks.size(), 1u);
  const jsonvalue::Value& patchLines = hunks.At(0).Get("lines");
  // The single hunk removes all 15000 old lines and then adds all 15000 new ones, so line i is
  // found at index i as removed and at 15000 + i as added; hence 7 and 15007 below.
  ASSERT_EQ(patchLines.size(), 30000u);
  EXPECT_EQ(str(patchLines.At(7)), "-line 7 \xc3\xa9<&>\"quoted\"\tend");
  EXPECT_EQ(str(patchLines.At(15007)), "+line seven \xc3\xa9<&>\"quoted\"\tend");
  // Each line the host read is one JSON value written as the encoder writes it.
  size_t large = 0;
  for (const std::string& line : qrn.lines()) {
    // Decoding and encoding again must give the same bytes, which catches a piece lost, repeated
    // or split in the middle of a character or an escape.
    auto v = jsonvalue::DecodeStrict(line);
    ASSERT_TRUE(v.has_value()) << line.substr(0, 200);
    EXPECT_TRUE(jsonvalue::Stringify(*v) == line) << line.substr(0, 200);
    large += line.size() > (size_t{1} << 20) ? 1 : 0;  // more than one write piece
  }
  EXPECT_GE(large, 2u);  // the tool result and the result carry the whole file

  // The transcript holds the same result object, every line whole.
  std::string transcript;
  // assign replaces earlier content, so the last .jsonl file visited is the one checked; the fresh
  // home is expected to hold the transcript of this one session. The child is still running here,
  // so the transcript must be complete by the time the result line has been read.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(qrn.home().Join(".quarn/projects"))) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    transcript.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(transcript.empty());
  bool found = false;
  size_t at = 0;
  while (at < transcript.size()) {
    const size_t nl = transcript.find('\n', at);
    // The last line must end in a newline too, so a partly written final entry fails here rather
    // than being skipped.
    ASSERT_NE(nl, std::string::npos) << "the transcript ends inside a line";
    auto v = jsonvalue::DecodeStrict(std::string_view(transcript).substr(at, nl - at));
    ASSERT_TRUE(v.has_value()) << transcript.substr(at, 200);
    at = nl + 1;
    if (!v->Get("tool_use_result").IsObject()) continue;
    if (!v->Get("tool_use_result").Get("originalFile").IsString()) continue;
    found = true;
    // |e1| is what the host received, so this ties the stored result to the streamed one, byte for
    // byte once encoded.
    EXPECT_TRUE(jsonvalue::Stringify(v->Get("tool_use_result")) == jsonvalue::Stringify(e1));
  }
  EXPECT_TRUE(found);
  qrn.child().CloseStdin();
  EXPECT_TRUE(qrn.child().Wait(20s).has_value());
}

// In the default mode a write that stays inside the project, clear of hidden
// paths, is allowed without asking; in "acceptEdits" the file tools get no
// such allowance and every write is asked about.
TEST(QrnFileToolsTest, EditInTheWorkspace) {
  FakeDiredizar fake;
  std::filesystem::path stale;  // set once the project exists
  fake.Enqueue(toolTurn("r1", "Read", R"({"file_path":"src/q.txt"})"));
  // The model writes straight quotes while the file holds curly ones (U+2018 and U+2019). The edit
  // must still match, and the replacement must take on the file's quote style.
  fake.Enqueue(toolTurn("e1", "Edit", R"({"file_path":"src/q.txt","old_string":"'hello'","new_string":"'bye'"})"));
  fake.Enqueue(toolTurn("e2", "Edit", R"({"file_path":"unread.txt","old_string":"a","new_string":"b"})"));
  fake.Enqueue(toolTurn("r3", "Read", R"({"file_path":"stale.txt"})"));
  // The file changes on disk between its Read and the Edit.
  fake.Enqueue([&stale](const testing::DiredizarRequest&) {
    // Runs when the fifth request arrives, after the Read of stale.txt has been answered. The
    // temporary stream closes at the end of this statement, before the time is set, so the write
    // cannot move the time back.
    std::ofstream(stale, std::ios::trunc) << "changed\n";
    // The access time is left alone and the modification time is put 100 seconds ahead, so the
    // change is visible even if the Read and this write fall within the same clock tick.
    const struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 100, 0}};
    ::utimensat(AT_FDCWD, stale.c_str(), later, 0);
    return toolTurn("e4", "Edit", R"({"file_path":"stale.txt","old_string":"old","new_string":"new"})");
  });
  fake.Enqueue(toolTurn("r2", "Read", R"({"file_path":".quarn/settings.json"})"));
  fake.Enqueue(toolTurn("e3", "Edit", R"({"file_path":".quarn/settings.json","old_string":"\"m\"","new_string":"5"})"));
  fake.Enqueue(testing::StreamReply(SseTurn::TextTurn({"done"})));
  // With the prompt tool on stdio, any permission question would reach nextResult() and show up in
  // |asked|, so an empty list really means that nothing was asked.
  Qrn qrn(fake, {"--permission-prompt-tool", "stdio"});
  const auto q = qrn.project().WriteFile("src/q.txt", "\xe2\x80\x98hello\xe2\x80\x99\n");
  ::chmod(q.c_str(), 0640);
  qrn.project().WriteFile("unread.txt", "a\n");
  // Must be assigned before send(), because the enqueued handler holds a reference to |stale| and
  // opens whatever path it then contains.
  stale = qrn.project().WriteFile("stale.txt", "old\n");
  qrn.project().WriteFile(".quarn/settings.json", "{\"model\": \"m\"}\n");
  qrn.initialize();
  qrn.send("edit it");
  std::vector<std::string> asked;
  jsonvalue::Object result = qrn.nextResult(&asked);
  ASSERT_EQ(str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  // Seven tool calls and the closing text make eight requests. Results are indexed by call order,
  // not by id: e1 is in request 2, e2 in 3, e4 in 5 and e3 in 7.
  ASSERT_EQ(fake.RequestCount(), 8u);
  const auto requests = fake.Requests();
  // Nothing is asked: the project settings the session read are no tool's to change.
  EXPECT_EQ(asked, std::vector<std::string>{});
  EXPECT_EQ(toolResultText(requests[2], "e1"), "The file src/q.txt has been updated successfully.");
  // The literal is split because 'b' is a hexadecimal digit and would otherwise be read as part of
  // the \x98 escape.
  EXPECT_EQ(qrn.project().ReadFile("src/q.txt"), "\xe2\x80\x98" "bye\xe2\x80\x99\n");
  EXPECT_EQ(modeOf(q), 0640u);
  const jsonvalue::Object e1 = qrn.toolUseResult("e1");
  // The structured result reports the text actually found in the file, with curly quotes, not the
  // straight-quoted string the model sent.
  EXPECT_EQ(str(e1.Get("oldString")), "\xe2\x80\x98hello\xe2\x80\x99") << jsonvalue::Stringify(e1);
  EXPECT_EQ(e1.Get("structuredPatch").AsList().size(), 1u) << jsonvalue::Stringify(e1);
  EXPECT_EQ(toolResultText(requests[3], "e2"), "File has not been read yet. Read it first before writing to it.");
  EXPECT_TRUE(toolResultText(requests[5], "e4").starts_with("File has been modified since read,"))
      << toolResultText(requests[5], "e4");
  // The refused Edit must leave the outside change in place.
  EXPECT_EQ(qrn.project().ReadFile("stale.txt"), "changed\n");
  EXPECT_TRUE(toolResultText(requests[7], "e3").starts_with(
      "Permission denied: the session's settings and transcripts are not for a tool call to change"))
      << toolResultText(requests[7], "e3");
  EXPECT_EQ(qrn.project().ReadFile(".quarn/settings.json"), "{\"model\": \"m\"}\n");
  qrn.child().CloseStdin();
  EXPECT_TRUE(qrn.child().Wait(20s).has_value());
}

TEST(QrnFileToolsTest, AcceptEditsAsksAboutFileTools) {
  FakeDiredizar fake;
  fake.Enqueue(toolTurn("r1", "Read", R"({"file_path":"a.txt"})"));
  fake.Enqueue(toolTurn("e1", "Edit", R"({"file_path":"a.txt","old_string":"a","new_string":"b"})"));
  fake.Enqueue(testing::StreamReply(SseTurn::TextTurn({"done"})));
  // The same kind of project file that the default mode edits without a question is used here, so
  // the difference in |asked| comes from the mode.
  Qrn qrn(fake, {"--permission-prompt-tool", "stdio", "--permission-mode", "acceptEdits"});
  qrn.project().WriteFile("a.txt", "a\n");
  qrn.initialize();
  qrn.send("edit it");
  std::vector<std::string> asked;
  jsonvalue::Object result = qrn.nextResult(&asked);
  ASSERT_EQ(str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  // The Read is asked about as well as the Edit. The extra parentheses are needed because the
  // preprocessor would split the macro argument at the comma inside the braces.
  EXPECT_EQ(asked, (std::vector<std::string>{"Read", "Edit"}));
  EXPECT_EQ(qrn.project().ReadFile("a.txt"), "b\n");
  qrn.child().CloseStdin();
  EXPECT_TRUE(qrn.child().Wait(20s).has_value());
}

// A 1 x 1 PNG.
constexpr const char* kPixelPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// The whole message is built without a newline, since the child is fed one JSON value per line.
std::string imageLine() {
  return std::string(R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"what is this?"},)"
                     R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")") +
         kPixelPNG + R"("}}]}})";
}

std::vector<std::string> toolNames(const testing::DiredizarRequest& request) {
  std::vector<std::string> names;
  for (const auto& t : request.body.Get("tools").AsList()) names.push_back(str(t.Get("name")));
  return names;
}

// The first text of the last user message that mentions an image.
std::string imageText(const testing::DiredizarRequest& request) {
  // Scans from the oldest message whatever its role and returns the first text block that opens
  // with an image marker, or an empty string when there is none.
  for (const auto& message : request.body.Get("messages").AsList()) {
    for (const auto& block : message.Get("content").AsList()) {
      const std::string text = str(block.Get("text"));
      if (text.starts_with("<image-")) return text;
    }
  }
  return "";
}

// Answers every request with |text|, streamed or not as asked.
testing::DiredizarHandler answerWith(std::string text) {
  // |text| is captured by value because the handler is called long after this function has
  // returned.
  return [text](const testing::DiredizarRequest& request) {
    if (request.body.Get("stream").AsBool()) return testing::StreamReply(SseTurn::TextTurn({text}));
    // For a request that is not streamed, a complete reply object is taken as a template and its
    // content replaced by one text block.
    jsonvalue::Object reply = testing::CompletionObject(1);
    reply.Set("content", jsonvalue::List{jsonvalue::Object{{"type", "text"}, {"text", text}}});
    return testing::HttpResponse::Json(jsonvalue::Stringify(reply));
  };
}

TEST(QrnVisionTest, ReferencesAndViewImageThroughTheAuxiliaryModel) {
  FakeDiredizar fake;
  FakeDiredizar visionFake;
  visionFake.SetHandler(answerWith("a red square"));
  std::string reference;
  // The inner handler copies |id|, which would be gone when the request arrives, but refers to the
  // test's |reference| so the assertions can use the value it found.
  auto viewTurn = [&](std::string id) {
    return [&reference, id](const testing::DiredizarRequest& request) {
      const std::string text = imageText(request);
      const size_t at = text.find("quarn-image://");
      reference = at == std::string::npos ? "" : text.substr(at, 14 + 64);
      return toolTurn(id, "ViewImage", R"({"source":")" + reference + R"(","question":"what colour?"})");
    };
  };
  fake.Enqueue(viewTurn("v1"));
  fake.Enqueue(viewTurn("v2"));
  fake.Enqueue(testing::StreamReply(SseTurn::TextTurn({"it is red"})));
  // The main model is declared unable to see images, while the auxiliary model gets its own
  // server; requests to the two can thus be counted separately.
  Qrn qrn(fake, {},
          {"QUARN_VISION_MODEL=vision-model", "QUARN_VISION_BASE_URL=" + visionFake.url(), "QUARN_VISION_API_KEY=k",
           "QUARN_VISION_MULTIMODAL_USER_CONTENT=1", "QUARN_MODEL_SUPPORTS_VISION=0"});
  qrn.initialize();
  qrn.child().WriteLine(imageLine());
  std::vector<std::string> asked;
  jsonvalue::Object result = qrn.nextResult(&asked);
  ASSERT_EQ(str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  EXPECT_TRUE(asked.empty()) << "a registered reference needs no prompt";
  const auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(imageText(requests[0]), "<image-attachment source=\"" + reference +
                                        "\" mime_type=\"image/png\">Use ViewImage with this source when visual "
                                        "inspection is needed.</image-attachment>");
  const auto names = toolNames(requests[0]);
  EXPECT_NE(std::find(names.begin(), names.end(), "ViewImage"), names.end());
  EXPECT_EQ(toolResultText(requests[1], "v1"), "a red square");
  EXPECT_EQ(toolResultText(requests[2], "v2"), "a red square");
  // Both ViewImage calls use the same reference and the same question, yet each gets the answer
  // while the vision server is contacted once.
  ASSERT_EQ(visionFake.RequestCount(), 1u) << "the second question comes from the cache";
  const auto visionRequests = visionFake.Requests();
  const auto& ask = visionRequests[0].body;
  EXPECT_EQ(jsonvalue::IntValue(ask.Get("max_tokens")), 2048);
  const auto content = ask.Get("messages").AsList()[0].Get("content").AsList();
  // The question and the image travel together in one user message, text first.
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(str(content[0].Get("type")), "text");
  EXPECT_EQ(str(content[1].Get("type")), "image");
  qrn.child().CloseStdin();
  EXPECT_TRUE(qrn.child().Wait(20s).has_value());
}

TEST(QrnVisionTest, WithoutAVisionModelTheImageIsUnavailable) {
  FakeDiredizar fake;
  fake.Enqueue(testing::StreamReply(SseTurn::TextTurn({"cannot see"})));
  // No auxiliary model is set, and the constructor drops inherited QUARN_ variables, so one
  // configured on the machine cannot make this test see a vision model.
  Qrn qrn(fake, {}, {"QUARN_MODEL_SUPPORTS_VISION=0"});
  qrn.initialize();
  qrn.child().WriteLine(imageLine());
  jsonvalue::Object result = qrn.nextResult();
  ASSERT_EQ(str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  const auto requests = fake.Requests();
  // A single request shows that the turn still goes to the main model, with the image replaced by
  // a notice.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(imageText(requests[0]),
            "<image-unavailable>The current model cannot inspect this image, and no auxiliary vision model is "
            "configured.</image-unavailable>");
  const auto names = toolNames(requests[0]);
  // The tool is not offered at all when nothing could answer it, in contrast to the test above,
  // where it is listed.
  EXPECT_EQ(std::find(names.begin(), names.end(), "ViewImage"), names.end());
  qrn.child().CloseStdin();
  EXPECT_TRUE(qrn.child().Wait(20s).has_value());
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
