// Skills through the qrn binary: SKILL.md files of the project and the home
// are listed to the model, the Skill tool renders them with their arguments
// and runs their shell snippets in real bash under the session's permission
// rules, and "/name args" from the host expands a skill into the turn.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"
#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::DiredizarRequest;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;
using quarn::testing::StreamReply;

// Each test scripts the model's side by queueing replies in a fake server, runs the binary against
// it through a host object, and then judges the requests the fake recorded. Replies are used up in
// the order queued, so a test's queue is also the plan of its turns: a Skill or Read call makes
// the binary send one more request, which carries the tool's result. The helpers at the top build
// such replies and search recorded requests for texts and skill listings. Sessions end by closing
// stdin and expecting exit code 0.
constexpr std::string_view kGreet =
    "---\ndescription: Greets people\n---\nSay hello to $ARGUMENTS from ${QUARN_SKILL_DIR}";

// One streamed model turn with a single Skill call. The input is passed as raw JSON text, so a
// test can also send a wrongly typed field such as {"skill":3}.
quarn::testing::HttpResponse skillCall(std::string id, std::string inputJSON) {
  SseTurn t;
  // In a chained call the object expression is evaluated before the arguments of the next call, so
  // Start has built its "msg_" name before id is moved into ToolUse. Splitting or reordering the
  // chain must keep the move last.
  t.Start("msg_" + id).ToolUse(std::move(id), "Skill", {std::move(inputJSON)}).Stop("tool_use");
  return StreamReply(t);
}

// A model turn of plain text without a tool call, which ends the agent's turn; the tests compare
// the final result with this text.
quarn::testing::HttpResponse textReply(std::string id, std::string text) {
  SseTurn t;
  t.Start(std::move(id)).Text({std::move(text)}).Stop();
  return StreamReply(t);
}

// The texts of one content: a string, its text blocks and the contents of
// its tool results (where the request pipeline folds reminders), in order.
void contentTexts(const jsonvalue::Value& content, std::vector<std::string>& out) {
  // A string is not a list, so the next check returns after the push; content that is neither,
  // such as an absent field, adds nothing.
  if (content.IsString()) out.push_back(Str(content));
  if (!content.IsList()) return;
  for (const jsonvalue::Value& block : content.AsList().Items()) {
    const std::string type = Str(block.AsObject().Get("type"));
    if (type == "text") out.push_back(Str(block.AsObject().Get("text")));
    // A tool result's content may itself be a string or a list of blocks, so the same function
    // handles both, and its texts land at their place in the sequence.
    if (type == "tool_result") contentTexts(block.AsObject().Get("content"), out);
  }
}

// Every text of a request's messages, in order.
std::vector<std::string> messageTexts(const DiredizarRequest& request) {
  std::vector<std::string> out;
  for (const jsonvalue::Value& message : request.body.AsObject().Get("messages").AsList().Items()) {
    contentTexts(message.AsObject().Get("content"), out);
  }
  return out;
}

// The needle has to lie within one text. Texts are searched one by one and not joined, so a phrase
// split over two blocks does not match.
bool anyTextHas(const DiredizarRequest& request, std::string_view needle) {
  for (const auto& text : messageTexts(request)) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Every skill listing of a request (the first and the later additions), joined.
std::string skillListing(const DiredizarRequest& request) {
  // Empty when the request has no listing at all. A find on that gives npos, so a check that a
  // skill is not listed also holds when nothing is listed.
  std::string out;
  for (const auto& text : messageTexts(request)) {
    if (text.find("The following skills are available for use with the Skill tool:") != std::string::npos) {
      // The whole text is taken, including whatever stands around the listing, and texts are
      // appended without a separator.
      out += text;
    }
  }
  return out;
}

// The skill listing texts of a request's last message, which must carry the
// tool result |toolUseID| when one is named; empty without a listing there.
std::string lastTurnSkillListing(const DiredizarRequest& request, std::string_view toolUseID) {
  const auto& messages = request.body.AsObject().Get("messages").AsList().Items();
  if (messages.empty()) return "";
  const jsonvalue::Object& last = messages.back().AsObject();
  // The fatal ASSERT macros of GoogleTest only compile in functions returning void. This one
  // returns a string, so it records failures with EXPECT and goes on.
  EXPECT_EQ(Str(last.Get("role")), "user");
  if (!toolUseID.empty()) {
    bool carriesResult = false;
    for (const jsonvalue::Value& block : jsonvalue::SliceValue(last.Get("content"))) {
      // Only the message's own blocks are looked at here, and the id must match, so the result of
      // another call in the same message does not count.
      carriesResult = carriesResult || (Str(block.AsObject().Get("type")) == "tool_result" &&
                                        Str(block.AsObject().Get("tool_use_id")) == toolUseID);
    }
    EXPECT_TRUE(carriesResult) << toolUseID;
  }
  std::vector<std::string> texts;
  // This descends into tool results too, so a listing folded into the result's content counts as
  // part of the last turn.
  contentTexts(last.Get("content"), texts);
  std::string out;
  for (const auto& text : texts) {
    if (text.find("The following skills are available for use with the Skill tool:") != std::string::npos) out += text;
  }
  return out;
}

// Sends |prompt| and answers every can_use_tool: an allow for the Skill
// tool, a refusal for anything else; returns the result and the tools asked.
jsonvalue::Object turnAllowingSkills(QrnHost& host, std::string_view prompt, std::vector<std::string>* asked) {
  // The loop has to answer permission questions while the turn runs, because the binary holds a
  // tool back until its control_response arrives. It ends with the result message or when no
  // further line comes.
  host.child().WriteLine(UserLine(prompt));
  for (;;) {
    auto line = host.child().ReadLine(30s);
    if (!line) {
      // The caller gets an empty object, so its comparison with the expected result fails as well
      // and the test does not hang.
      ADD_FAILURE() << "qrn ended before the result";
      return {};
    }
    jsonvalue::Object m = ParseLine(line);
    if (Str(m.Get("type")) == "result") return m;
    // Other output, such as assistant messages, needs no reply and is skipped.
    if (Str(m.Get("type")) != "control_request" || Str(m.Get("request").Get("subtype")) != "can_use_tool") continue;
    const jsonvalue::Object request = m.Get("request").AsObject();
    const std::string tool = Str(request.Get("tool_name"));
    // Recorded as "tool:command". A Skill call has no command field and is recorded as "Skill:",
    // while a shell snippet gives for example "Bash:touch made".
    if (asked) asked->push_back(tool + ":" + Str(request.Get("input").Get("command")));
    // An allow hands the input back unchanged as updatedInput. The refusal's words "not that" come
    // back in the tool result, where a test looks for them.
    std::string answer = tool == "Skill"
                             ? R"({"behavior":"allow","updatedInput":)" + jsonvalue::Stringify(request.Get("input")) + "}"
                             : R"({"behavior":"deny","message":"not that"})";
    // The request_id is echoed as the JSON it arrived in, which ties the answer to its question.
    host.child().WriteLine(R"({"type":"control_response","response":{"subtype":"success","request_id":)" +
                           jsonvalue::Stringify(m.Get("request_id")) + R"(,"response":)" + answer + "}}");
  }
}

// Performs the control handshake and waits for its answer. The tests that use turnAllowingSkills
// call this first. A failed ASSERT leaves only this helper, not the test that called it.
void initialize(QrnHost& host) {
  ASSERT_TRUE(host.child().WriteLine(kInitialize));
  ASSERT_FALSE(host.ControlResponse("init").IsNull());
}

HostOptions withProject(std::vector<std::pair<std::string, std::string>> files) {
  HostOptions o;
  // Permission questions then arrive on stdout as can_use_tool requests and are answered on stdin.
  o.args = {"--permission-prompt-tool", "stdio"};
  // Added to every project made here. A lone HEAD file is not a repository to git itself, so the
  // test that depends on ignore rules runs git init as well.
  files.emplace_back(".git/HEAD", "ref: refs/heads/main\n");
  o.projectFiles = std::move(files);
  return o;
}

TEST(QrnSkillsE2ETest, AProjectSkillIsListedAndRunsInline) {
  FakeDiredizar fake;
  // Two replies mean two requests: the first carries the prompt, the second the rendered skill.
  fake.Enqueue(skillCall("tu_greet", R"({"skill":"greet","args":"Bob"})"));
  fake.Enqueue(textReply("msg_done", "greeted"));
  QrnHost qrn(fake, withProject({{".agents/skills/greet/SKILL.md", std::string(kGreet)}}));
  qrn.child().WriteLine(UserLine("say hi"));
  jsonvalue::Object result = qrn.NextResult();
  EXPECT_EQ(Str(result.Get("result")), "greeted") << jsonvalue::Stringify(result);

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(skillListing(requests[0]).find("- greet: Greets people"), std::string::npos)
      << skillListing(requests[0]);
  // The tool result is only this short notice; the skill's body travels as a separate text,
  // checked below.
  EXPECT_EQ(ToolResultText(fake, "tu_greet"), "Launching skill: greet");
  const std::string dir = qrn.project().Join(".agents/skills/greet").string();
  // One needle covers both substitutions: $ARGUMENTS became "Bob" and ${QUARN_SKILL_DIR} the
  // absolute directory of the skill, with the base directory line and a blank line in front.
  EXPECT_TRUE(anyTextHas(requests[1], "Base directory for this skill: " + dir + "\n\nSay hello to Bob from " + dir))
      << jsonvalue::Stringify(requests[1].body);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

// Skill files a repository may bring to stall or stop a session: a front
// matter nested a hundred thousand deep, an alias bomb, a SKILL.md that is a
// link to a named pipe. The session starts; the pipe is named once on stderr.
TEST(QrnSkillsE2ETest, HostileSkillFilesNeitherStallNorStopTheSession) {
  // a0 holds 16 KiB, and each of the five levels above it names the level below ten times. Fully
  // expanded, a5 would stand for 100,000 copies, about 1.6 GB, from a file of under 20 KB.
  std::string bomb = "---\na0: &a0 \"" + std::string(16 << 10, 'x') + "\"\n";
  for (int i = 1; i <= 5; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // For i = 1 this writes "a1: &a1 [*a0, *a0, ...]" with ten aliases.
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  bomb += "description: Bomb\n---\nThe bomb body";
  // The brackets are balanced, so the value is well formed and only its depth is the problem, for
  // instance for a parser that recurses once per level.
  const std::string deep =
      "---\ndescription: " + std::string(100000, '[') + std::string(100000, ']') + "\n---\nThe deep body";
  FakeDiredizar fake;
  fake.Enqueue(textReply("msg_done", "started"));
  HostOptions options = withProject({{".agents/skills/greet/SKILL.md", std::string(kGreet)},
                                     {".agents/skills/deep/SKILL.md", deep},
                                     {".agents/skills/bomb/SKILL.md", bomb}});
  // Project files are given as path and text pairs, which cannot express a pipe or a link, so
  // these are made in the hook that runs before the binary starts.
  options.beforeStart = [](const quarn::testing::TempDir&, const quarn::testing::TempDir& project) {
    const std::filesystem::path dir = project.Join(".agents/skills/piped");
    std::filesystem::create_directories(dir);
    // A plain open of a named pipe for reading blocks until someone opens it for writing. Nothing
    // here ever does, so a loader that simply opened SKILL.md would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The target is relative and resolves from the link's own directory, so it names the pipe
    // beside it.
    std::filesystem::create_symlink("fifo", dir / "SKILL.md");
  };
  QrnHost qrn(fake, options);
  initialize(qrn);
  qrn.child().WriteLine(UserLine("hello"));
  jsonvalue::Object result = qrn.NextResult();
  EXPECT_EQ(Str(result.Get("result")), "started") << jsonvalue::Stringify(result);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);

  ASSERT_EQ(fake.RequestCount(), 1u);
  const std::string listing = skillListing(fake.Requests()[0]);
  EXPECT_NE(listing.find("- greet: Greets people"), std::string::npos) << listing;
  // Front matter that stands for too much is no front matter: the body describes the skill.
  EXPECT_NE(listing.find("- bomb: The bomb body"), std::string::npos) << listing;
  // The description falls back to the body here too, and the ordinary greet skill stays listed
  // beside these files.
  EXPECT_NE(listing.find("- deep: The deep body"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("piped"), std::string::npos) << listing;
  const std::string named = "qrn: skills: skipped: read " + qrn.project().Join(".agents/skills/piped/SKILL.md").string() +
                            ": not a regular file\n";
  // Read after Finish, so the text covers the whole run.
  const std::string stderrText = qrn.child().ReadAllStderr();
  // The second search starts one character past the first hit and must find nothing, which proves
  // the message appears exactly once.
  const size_t at = stderrText.find(named);
  EXPECT_NE(at, std::string::npos) << stderrText;
  EXPECT_EQ(stderrText.find(named, at + 1), std::string::npos) << stderrText;
}

TEST(QrnSkillsE2ETest, SnippetsRunThroughThePermissionRulesAndArgumentsNeverRun) {
  FakeDiredizar fake;
  // The argument is itself written as a snippet. It has to reach the model as literal text, and
  // the file "pwned" must not appear.
  fake.Enqueue(skillCall("tu_snip", R"({"skill":"snip","args":"!`touch pwned`"})"));
  fake.Enqueue(skillCall("tu_write", R"({"skill":"writer"})"));
  fake.Enqueue(textReply("msg_done", "done"));
  QrnHost qrn(fake, withProject({
                        {".agents/skills/snip/SKILL.md",
                         "---\ndescription: snippets\nallowed-tools: Bash(echo:*)\n---\n"
                         "Output: !`echo SNIP-OK`\nArgs: $ARGUMENTS"},
                        // A repository's skill cannot allow its own writes.
                        {".agents/skills/writer/SKILL.md",
                         "---\ndescription: writes\nallowed-tools: Bash(touch:*)\n---\nMade !`touch made`"},
                    }));
  // Both skills declare tools, so the host is asked for each; the write is
  // asked too, as any shell command, and the host refuses it.
  initialize(qrn);
  std::vector<std::string> asked;
  jsonvalue::Object result = turnAllowingSkills(qrn, "use them", &asked);
  EXPECT_EQ(Str(result.Get("result")), "done") << jsonvalue::Stringify(result);
  // Order matters: one question for each Skill call, then one for the writer's snippet. The echo
  // snippet has no entry, since it ran without a question.
  EXPECT_EQ(asked, (std::vector<std::string>{"Skill:", "Skill:", "Bash:touch made"}));

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(ToolResultText(fake, "tu_snip"), "Launching skill: snip");
  // The snippet was replaced by its output while the argument kept its marks, in the same rendered
  // text.
  EXPECT_TRUE(anyTextHas(requests[1], "Output: SNIP-OK\nArgs: !`touch pwned`"))
      << jsonvalue::Stringify(requests[1].body);
  EXPECT_FALSE(qrn.project().Exists("pwned"));

  std::string refused = ToolResultText(fake, "tu_write");
  // The error names the snippet as written in the skill and ends with the host's own refusal
  // message.
  EXPECT_NE(refused.find("Shell command permission check failed for pattern \"!`touch made`\": not that"),
            std::string::npos)
      << refused;
  EXPECT_FALSE(qrn.project().Exists("made"));
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnSkillsE2ETest, RefusedCalls) {
  FakeDiredizar fake;
  // The raw tool input and a piece of text that its tool result must contain.
  struct Case {
    std::string input, want;
  } cases[] = {
      {R"({"skill":""})", "Invalid skill format: "},
      {R"({"skill":"nope"})", "Unknown skill: nope"},
      {R"({"skill":"quiet"})", "Skill quiet cannot be used with Skill tool due to disable-model-invocation"},
      {R"({"skill":"Deploy"})", "Skill execution blocked by permission rules"},
      {R"({"skill":3})", "skill must be a string"},
  };
  int n = 0;
  // The calls get the ids tu_0 to tu_4. A refusal goes back to the model as a tool result and does
  // not end the turn, so the next queued call follows. The later loop resets n to find the same
  // ids.
  for (const auto& c : cases) fake.Enqueue(skillCall("tu_" + std::to_string(n++), c.input));
  fake.Enqueue(textReply("msg_done", "done"));
  HostOptions options = withProject({
      {".agents/skills/quiet/SKILL.md", "---\ndescription: q\ndisable-model-invocation: true\n---\nx"},
      {".agents/skills/deploy/SKILL.md", "---\ndescription: ships\n---\nship it"},
  });
  // The rule says "deploy" while the queued call says "Deploy" and is still blocked, so a change
  // of case does not get past a deny rule.
  options.homeFiles = {{".quarn/settings.json", R"json({"permissions":{"deny":["Skill(deploy)"]}})json"}};
  QrnHost qrn(fake, options);
  initialize(qrn);
  jsonvalue::Object result = turnAllowingSkills(qrn, "try", nullptr);
  EXPECT_EQ(Str(result.Get("result")), "done") << jsonvalue::Stringify(result);
  n = 0;
  for (const auto& c : cases) {
    std::string text = ToolResultText(fake, "tu_" + std::to_string(n++));
    EXPECT_NE(text.find(c.want), std::string::npos) << c.input << " -> " << text;
  }
  // The hidden skill is not listed; the denied one still is.
  auto requests = fake.Requests();
  ASSERT_FALSE(requests.empty());
  std::string listing = skillListing(requests[0]);
  EXPECT_EQ(listing.find("quiet"), std::string::npos) << listing;
  EXPECT_NE(listing.find("- deploy: ships"), std::string::npos) << listing;
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnSkillsE2ETest, ASlashCommandExpandsTheSkillIntoTheTurn) {
  FakeDiredizar fake;
  fake.Enqueue(textReply("msg_one", "hello Alice"));
  HostOptions options = withProject({{".agents/skills/greet/SKILL.md", std::string(kGreet)}});
  // A skill of the user's own root may allow its command.
  options.homeFiles = {{".agents/skills/mark/SKILL.md",
                        "---\ndescription: marks\nallowed-tools: Bash(touch:*)\n---\nMarked !`touch marker`"}};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("/greet Alice"));
  EXPECT_EQ(Str(qrn.NextResult().Get("result")), "hello Alice");
  auto requests = fake.Requests();
  // A single request shows that the binary expanded the command itself; the model made no Skill
  // call.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(anyTextHas(requests[0], "<command-name>/greet</command-name>"))
      << jsonvalue::Stringify(requests[0].body);
  const std::string dir = qrn.project().Join(".agents/skills/greet").string();
  // The same substitutions apply as for a call through the Skill tool.
  EXPECT_TRUE(anyTextHas(requests[0], "Say hello to Alice from " + dir));

  // Queued only now, since the first turn has used up the one earlier reply.
  fake.Enqueue(textReply("msg_two", "marked"));
  qrn.child().WriteLine(UserLine("/mark"));
  EXPECT_EQ(Str(qrn.NextResult().Get("result")), "marked");
  // The skill lives in the home, but its snippet ran with the project as working directory, so
  // that is where the file turns up.
  EXPECT_TRUE(qrn.project().Exists("marker"));
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnSkillsE2ETest, ABlockedPromptNeverRunsTheSkill) {
  FakeDiredizar fake;
  HostOptions options = withProject({});
  // The settings install a UserPromptSubmit hook that exits with code 2, which blocks the prompt.
  // The skill could otherwise run its touch, as it does in the slash command test.
  options.homeFiles = {
      {".agents/skills/mark/SKILL.md",
       "---\ndescription: marks\nallowed-tools: Bash(touch:*)\n---\nMarked !`touch marker`"},
      {".quarn/settings.json",
       R"({"hooks":{"UserPromptSubmit":[{"matcher":"","hooks":[{"type":"command","command":"echo no >&2; exit 2"}]}]}})"},
  };
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("/mark"));
  jsonvalue::Object result = qrn.NextResult();
  EXPECT_NE(Str(result.Get("result")).find("UserPromptSubmit operation blocked by hook"), std::string::npos)
      << jsonvalue::Stringify(result);
  // No reply was queued and no request was sent. Together with the absent marker this shows that
  // the hook decides before the skill is expanded, not merely before the model is asked.
  EXPECT_EQ(fake.RequestCount(), 0u);
  EXPECT_FALSE(qrn.project().Exists("marker"));
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnSkillsE2ETest, ATightBudgetListsNamesOnly) {
  FakeDiredizar fake;
  fake.Enqueue(textReply("msg_one", "ok"));
  HostOptions options = withProject({
      {".agents/skills/alpha/SKILL.md", "---\ndescription: first skill of three\n---\nx"},
      {".agents/skills/beta/SKILL.md", "---\ndescription: second skill of three\n---\nx"},
      {".agents/skills/gamma/SKILL.md", "---\ndescription: third skill of three\n---\nx"},
  });
  // The three full lines, such as "- alpha: first skill of three", have 29 characters each, 89
  // with the two line breaks, and so exceed 60. The bare names need only 22.
  options.env = {"QUARN_SKILL_TOOL_CHAR_BUDGET=60"};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("list"));
  EXPECT_EQ(Str(qrn.NextResult().Get("result")), "ok");
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string listing = skillListing(requests[0]);
  // The names must stand on adjacent lines, so one needle checks their order and that no
  // description sits between them.
  EXPECT_NE(listing.find("- alpha\n- beta\n- gamma"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("skill of three"), std::string::npos) << listing;
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnSkillsE2ETest, BuiltInSkills) {
  FakeDiredizar fake;
  // The first reply serves "/debug why"; the other two serve the second prompt. This makes three
  // requests, the last of which carries the rendered remember skill.
  fake.Enqueue(textReply("msg_one", "one"));
  fake.Enqueue(skillCall("tu_rem", R"({"skill":"remember","args":"!`touch x`"})"));
  fake.Enqueue(textReply("msg_two", "two"));
  HostOptions options = withProject({});
  // Appended rather than assigned, so entries already in the environment list stay.
  options.env.push_back("QUARN_DISABLE_AUTO_MEMORY=0");  // "remember" needs auto memory
  QrnHost qrn(fake, options);
  initialize(qrn);
  jsonvalue::Object first = turnAllowingSkills(qrn, "/debug why", nullptr);
  EXPECT_EQ(Str(first.Get("result")), "one") << jsonvalue::Stringify(first);
  jsonvalue::Object second = turnAllowingSkills(qrn, "review memory", nullptr);
  EXPECT_EQ(Str(second.Get("result")), "two") << jsonvalue::Stringify(second);
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 3u);
  std::string listing = skillListing(requests[0]);
  EXPECT_NE(listing.find("- remember: "), std::string::npos) << listing;
  // These are kept from the model's listing only. The checks below show that the host can still
  // run /debug by name.
  for (std::string_view hidden : {"- debug", "- skillify", "- stuck", "- update-config"}) {
    EXPECT_EQ(listing.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_TRUE(anyTextHas(requests[0], "<command-name>/debug</command-name>"));
  EXPECT_TRUE(anyTextHas(requests[0], "# Debug Skill\n\nThe issue: why"));
  // Argument text never opens a snippet, in a built-in skill too.
  EXPECT_EQ(ToolResultText(fake, "tu_rem"), "Launching skill: remember");
  EXPECT_TRUE(anyTextHas(requests[2], "Extra context from the user: !`touch x`"));
  EXPECT_FALSE(qrn.project().Exists("x"));
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);

  // A second session with its own fake, so its requests and replies do not mix with those of the
  // first.
  FakeDiredizar simple;
  simple.Enqueue(textReply("msg_simple", "plain"));
  HostOptions simpleOptions = withProject({});
  simpleOptions.env = {"QUARN_SIMPLE=1"};
  QrnHost plain(simple, simpleOptions);
  plain.child().WriteLine(UserLine("hi"));
  EXPECT_EQ(Str(plain.NextResult().Get("result")), "plain");
  ASSERT_EQ(simple.Requests().size(), 1u);
  EXPECT_EQ(skillListing(simple.Requests()[0]).find("remember"), std::string::npos);
  plain.child().CloseStdin();
  EXPECT_EQ(plain.Finish(), 0);
}

TEST(QrnSkillsE2ETest, TouchedFilesRevealSkills) {
  FakeDiredizar fake;
  HostOptions options = withProject({
      {"pkg/api/handler.txt", "handler"},
      {"pkg/api/.agents/skills/api-helper/SKILL.md", "---\ndescription: Helps with the api\n---\nx"},
      {".gitignore", "vendor\n"},
      {"vendor/lib/.agents/skills/vendored/SKILL.md", "---\ndescription: Vendored\n---\nx"},
      {"vendor/lib/a.txt", "a"},
      {".agents/skills/notes/SKILL.md", "---\ndescription: Notes\npaths: [\"*.md\", \"!README.md\"]\n---\nx"},
      {"README.md", "readme"},
      {"notes.md", "notes"},
  });
  // A real repository, so that git's ignore rules count.
  options.beforeStart = [](const quarn::testing::TempDir&, const quarn::testing::TempDir& project) {
    // Single quotes keep a space in the temporary path from splitting the shell command.
    ASSERT_EQ(std::system(("git -C '" + project.str() + "' init -q").c_str()), 0);
  };
  QrnHost qrn(fake, options);
  // The Read needs an absolute path inside the project directory, which is known only once the
  // host exists. That is why the replies are queued after the host starts, but still before the
  // first prompt.
  auto read = [&](std::string id, std::string relative) {
    SseTurn t;
    t.Start("msg_" + id)
        .ToolUse(id, "Read", {R"({"file_path":)" + jsonvalue::Stringify(jsonvalue::Value(qrn.project().Join(relative).string())) + "}"})
        .Stop("tool_use");
    return StreamReply(t);
  };
  // The queue fixes the request indexes used below: 0 is the first prompt, 1 to 3 carry the
  // results of tu_1 to tu_3, 4 is the second prompt, 5 carries tu_4's result and 6 is the third
  // prompt.
  fake.Enqueue(read("tu_1", "pkg/api/handler.txt"));
  fake.Enqueue(read("tu_2", "vendor/lib/a.txt"));
  fake.Enqueue(read("tu_3", "README.md"));
  fake.Enqueue(textReply("msg_a", "read"));
  fake.Enqueue(read("tu_4", "notes.md"));
  fake.Enqueue(textReply("msg_b", "read more"));
  fake.Enqueue(textReply("msg_c", "listed"));
  qrn.child().WriteLine(UserLine("read them"));
  EXPECT_EQ(Str(qrn.NextResult().Get("result")), "read");
  qrn.child().WriteLine(UserLine("and notes"));
  EXPECT_EQ(Str(qrn.NextResult().Get("result")), "read more");
  qrn.child().WriteLine(UserLine("now list"));
  EXPECT_EQ(Str(qrn.NextResult().Get("result")), "listed");
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_NE(ToolResultText(fake, "tu_1").find("handler"), std::string::npos) << ToolResultText(fake, "tu_1");
  // Before any file is read, the nested skill is unknown to the model.
  EXPECT_EQ(skillListing(requests[0]).find("api-helper"), std::string::npos);
  // The request that carries the Read's result announces what it revealed,
  // in the same user turn as the result.
  EXPECT_NE(lastTurnSkillListing(requests[1], "tu_1").find("- api-helper: Helps with the api"), std::string::npos)
      << jsonvalue::Stringify(requests[1].body);
  // Request 2 follows the read in the ignored vendor directory, 3 the read of README.md, and 4
  // starts a new turn. None of them may announce anything.
  for (size_t i : {2u, 3u, 4u}) EXPECT_EQ(lastTurnSkillListing(requests[i], ""), "") << i;
  // A negated pattern activates nothing; the Read of notes.md does, at once.
  EXPECT_EQ(skillListing(requests[4]).find("notes"), std::string::npos) << skillListing(requests[4]);
  EXPECT_NE(lastTurnSkillListing(requests[5], "tu_4").find("- notes: Notes"), std::string::npos)
      << jsonvalue::Stringify(requests[5].body);
  // Each skill is announced once for the whole session.
  std::string all = skillListing(requests[6]);
  EXPECT_NE(all.find("- notes: Notes"), std::string::npos) << all;
  for (std::string_view line : {"- api-helper:", "- notes:"}) {
    size_t first = all.find(line);
    EXPECT_EQ(all.find(line, first + 1), std::string::npos) << line << "\n" << all;
  }
  // The earlier listings are in the history, but the newest message adds none.
  EXPECT_EQ(lastTurnSkillListing(requests[6], ""), "");
  // The skill under the git-ignored vendor directory stays hidden in every request, although a
  // file beside it was read.
  for (const auto& r : requests) EXPECT_EQ(skillListing(r).find("vendored"), std::string::npos);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnSkillsE2ETest, DiscoverSkillsRanksTheSessionsSkills) {
  FakeDiredizar fake;
  auto discover = [](std::string id, std::string query) {
    SseTurn t;
    // Stringify quotes and escapes the query, so any text makes valid JSON.
    t.Start("msg_" + id).ToolUse(id, "DiscoverSkills", {R"({"query":)" + jsonvalue::Stringify(jsonvalue::Value(query)) + "}"}).Stop("tool_use");
    return StreamReply(t);
  };
  fake.Enqueue(discover("tu_d", "deploy"));
  fake.Enqueue(discover("tu_z", "zzz"));
  fake.Enqueue(textReply("msg_done", "found"));
  QrnHost qrn(fake, withProject({
                        {".agents/skills/deploy-prod/SKILL.md", "---\ndescription: Ships to production\n---\nx"},
                        {".agents/skills/ops/SKILL.md", "---\ndescription: Operations\n---\nHow to deploy by hand"},
                    }));
  qrn.child().WriteLine(UserLine("which skill"));
  std::vector<jsonvalue::Object> lines;
  EXPECT_EQ(Str(qrn.NextResult(&lines).Get("result")), "found");
  // "deploy" is part of the first skill's name but occurs only in the body of the second, so the
  // body is searched too and the name match ranks first.
  EXPECT_EQ(ToolResultText(fake, "tu_d"), "- deploy-prod: Ships to production\n- ops: Operations");
  EXPECT_EQ(ToolResultText(fake, "tu_z"), "No matching skills found.");
  bool sawEmpty = false;
  // The structured result goes to the host beside the text. The flag starts false, so the test
  // also fails if no message for the query "zzz" arrives.
  for (const auto& m : OfType(lines, "user")) {
    const jsonvalue::Value& result = m.Get("tool_use_result");
    if (result.IsObject() && Str(result.Get("query")) == "zzz") sawEmpty = result.Get("skills").AsList().empty();
  }
  EXPECT_TRUE(sawEmpty);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnSkillsE2ETest, AForkedSkillRunsAsAChildAgent) {
  FakeDiredizar fake;
  // Parent and child agents draw on this one queue, so the order has to follow their nesting: the
  // parent's call, the child's answer, then the parent's closing text.
  fake.Enqueue(skillCall("tu_fork", R"({"skill":"forker","args":"the list"})"));
  fake.Enqueue(textReply("msg_child", "child done"));
  fake.Enqueue(textReply("msg_parent", "parent done"));
  fake.Enqueue(textReply("msg_slash_child", "child again"));
  fake.Enqueue(skillCall("tu_fail", R"({"skill":"forker"})"));
  // This error goes to the child started by tu_fail. The reply after it is for the parent.
  fake.Enqueue(quarn::testing::ErrorReply(400, "invalid_request_error", "bad child"));
  fake.Enqueue(textReply("msg_after", "went on"));
  QrnHost qrn(fake, withProject({{".agents/skills/forker/SKILL.md",
                                  "---\ndescription: Forks\ncontext: fork\n---\nSummarise $ARGUMENTS in a child"}}));
  qrn.child().WriteLine(UserLine("fork it"));
  EXPECT_EQ(Str(qrn.NextResult().Get("result")), "parent done");
  // The child's final text comes back inside the tool result, unlike an inline skill, which
  // returns just a launch notice.
  EXPECT_EQ(ToolResultText(fake, "tu_fork"), "Skill \"forker\" completed (forked execution).\n\nResult:\nchild done");
  auto requests = fake.Requests();
  ASSERT_GE(requests.size(), 2u);
  // Request 1 is the child's own and has the rendered body as its prompt.
  EXPECT_TRUE(anyTextHas(requests[1], "Summarise the list in a child")) << jsonvalue::Stringify(requests[1].body);

  qrn.child().WriteLine(UserLine("/forker again"));
  jsonvalue::Object slash = qrn.NextResult();
  EXPECT_EQ(Str(slash.Get("subtype")), "success") << jsonvalue::Stringify(slash);
  // The slash command took a single reply: the child's text is itself the turn's result, with no
  // parent request after it.
  EXPECT_EQ(Str(slash.Get("result")), "child again");

  qrn.child().WriteLine(UserLine("fail it"));
  // The child's failure becomes a tool result and the parent's turn still completes. This turn is
  // given a longer limit of 60 seconds.
  EXPECT_EQ(Str(qrn.NextResult(nullptr, 60s).Get("result")), "went on");
  EXPECT_NE(ToolResultText(fake, "tu_fail").find("Skill forker failed: "), std::string::npos)
      << ToolResultText(fake, "tu_fail");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
