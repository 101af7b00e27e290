#include "agent/runtime/commands.h"

#include <gtest/gtest.h>

#include "agent/runtime/commands_internal.h"
#include "support/json.h"

namespace quarn::runtime {
namespace {

protocol::SlashCommandInfo command(std::string name, std::string source = "project") {
  protocol::SlashCommandInfo c;
  c.Name = std::move(name);
  c.Source = std::move(source);
  return c;
}

std::vector<std::string> names(const auto& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry.Name);
  return out;
}

TEST(CommandsTest, NormalizeControlViewKey) {
  struct Case {
    std::string in, want;
  } cases[] = {{"/Compact", "compact"}, {"  Review ", "review"}, {"//x", "/x"}, {"/ ", ""}};
  for (const Case& c : cases) EXPECT_EQ(NormalizeControlViewKey(c.in), c.want) << c.in;
}

TEST(CommandsTest, BuiltinsAloneListCompactAndModel) {
  auto merged = MergeSlashCommands({}, BuiltinSlashCommands());
  EXPECT_EQ(names(merged), (std::vector<std::string>{"compact", "model"}));
  EXPECT_EQ(merged[0].Type, "local");
  EXPECT_EQ(merged[1].Description, "Set the AI model for qrn");
  EXPECT_TRUE(merged[0].Raw.IsPresent());  // deep copies give a present object
}

TEST(CommandsTest, LaterEntryWinsInTheEarlierPlace) {
  protocol::SlashCommandInfo unnamed = command("");
  unnamed.Raw = jsonvalue::Object::New();
  unnamed.Raw.Set("command", "/Model");
  std::vector<protocol::SlashCommandInfo> workspace = {command("/Compact"), command("deploy"),
                                                       command(""), unnamed};
  auto merged = MergeSlashCommands(workspace, BuiltinSlashCommands());
  // "/Compact" keeps its place with the built-in's fields; the blank entry is
  // appended; the unnamed entry keyed by its raw "command" takes "model".
  ASSERT_EQ(names(merged), (std::vector<std::string>{"compact", "deploy", "", "model"}));
  EXPECT_EQ(merged[0].Source, "built-in");
  EXPECT_EQ(merged[3].Source, "built-in");
}

TEST(CommandsTest, ConfiguredAgentsSortedAndReplacedByWorkspace) {
  std::map<std::string, agent::Definition, std::less<>> definitions;
  agent::Definition zeta, alpha;
  zeta.Description = "z";
  alpha.Description = "a";
  alpha.Source = "  flagSettings ";
  definitions.emplace("zeta", zeta);
  definitions.emplace("alpha", alpha);
  auto configured = ConfiguredAgentInfos(definitions);
  ASSERT_EQ(names(configured), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(jsonvalue::StringValue(configured[0].Raw.Get("source")), "flagSettings");
  EXPECT_EQ(jsonvalue::StringValue(configured[0].Raw.Get("description")), "a");
  EXPECT_FALSE(configured[1].Raw.Has("source"));

  protocol::AgentInfo workspaceAlpha{.Name = "Alpha", .Description = "from file"};
  protocol::AgentInfo other{.Name = "other"};
  auto merged = MergeAgents(configured, {workspaceAlpha, other});
  ASSERT_EQ(names(merged), (std::vector<std::string>{"Alpha", "zeta", "other"}));
  EXPECT_EQ(merged[0].Description, "from file");
}

TEST(CommandsTest, MergedListsAreDeepCopies) {
  protocol::SlashCommandInfo c = command("deploy");
  c.Raw = jsonvalue::Object::New();
  c.Raw.Set("k", "v");
  std::vector<protocol::SlashCommandInfo> source = {c};
  auto merged = MergeSlashCommands(source, {});
  merged[0].Raw.Set("k", "changed");
  merged[0].AllowedTools.push_back("Bash");
  EXPECT_EQ(jsonvalue::StringValue(source[0].Raw.Get("k")), "v");
  EXPECT_TRUE(source[0].AllowedTools.empty());
}

TEST(CommandsTest, FindCommandIsCaseSensitiveAndTrimsOnce) {
  std::vector<protocol::SlashCommandInfo> commands = {command("/ Other"), command("review")};
  commands[1].AllowedTools = {"Bash(git:*)"};
  auto found = FindCommandIn(" /review ", commands);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->AllowedTools, std::vector<std::string>{"Bash(git:*)"});
  EXPECT_FALSE(FindCommandIn("Review", commands));
  EXPECT_FALSE(FindCommandIn("   ", commands));
  EXPECT_TRUE(FindCommandIn("Other", commands));  // the command's name is trimmed
  EXPECT_FALSE(FindCommandIn("/", {command("/")}));
}

TEST(CommandsTest, HeadlessBuiltins) {
  for (std::string_view name : {"context", "cost", "review", "security-review", "pr-comments"}) {
    EXPECT_TRUE(IsHeadlessBuiltinCommand(name)) << name;
  }
  EXPECT_FALSE(IsHeadlessBuiltinCommand("compact"));
  EXPECT_FALSE(IsHeadlessBuiltinCommand("Review"));
}

TEST(CommandsTest, ExtractSlashCommandName) {
  auto user = [](jsonvalue::Value content) {
    jsonvalue::Object inner = jsonvalue::Object::New();
    inner.Set("content", std::move(content));
    jsonvalue::Object message = jsonvalue::Object::New();
    message.Set("type", "user");
    message.Set("message", inner);
    return message;
  };
  jsonvalue::List blocks = jsonvalue::List::New();
  jsonvalue::Object image = jsonvalue::Object::New();
  image.Set("type", "image");
  jsonvalue::Object text = jsonvalue::Object::New();
  text.Set("type", "text");
  text.Set("text", "  /review the diff");
  blocks.Append(image);
  blocks.Append(text);

  EXPECT_EQ(ExtractSlashCommandName(user("/compact now")), "compact");
  EXPECT_EQ(ExtractSlashCommandName(user(jsonvalue::Value(blocks))), "review");
  EXPECT_EQ(ExtractSlashCommandName(user("no command")), std::nullopt);
  EXPECT_EQ(ExtractSlashCommandName(user("/ ")), std::nullopt);
  jsonvalue::Object assistant = user("/compact");
  assistant.Set("type", "assistant");
  EXPECT_EQ(ExtractSlashCommandName(assistant), std::nullopt);
}


jsonvalue::Object userPayload(std::string_view contentJSON) {
  return testing::Obj(std::string(R"({"type":"user","message":{"role":"user","content":)") +
                      std::string(contentJSON) + "}}");
}

TEST(CommandsTest, SlashCommandInvocations) {
  struct Case {
    std::string content;  // JSON of the message content
    bool found;
    std::string name, args;
  } cases[] = {
      {R"j("/model  gpt ")j", true, "model", "gpt"},
      {R"j(" / model x")j", true, "model", "x"},
      {R"j("/\nword")j", true, "word", ""},
      {R"j("/tool\targ one\n two")j", true, "tool", "arg one\n two"},
      {R"j("/srv:prompt (MCP) a b")j", true, "srv:prompt (MCP)", "a b"},
      {R"j("/srv (MCP)")j", true, "srv (MCP)", ""},
      {R"j("/fix this <quarn_runtime_context>cwd=/x</quarn_runtime_context>")j", true, "fix", "this"},
      {R"j("/ ")j", false, "", ""},
      {R"j("plain")j", false, "", ""},
      // The first text block decides, even when blank.
      {R"j([{"type":"text","text":"  "},{"type":"text","text":"/review"}])j", false, "", ""},
      {R"j([{"type":"image"},"x",{"type":"text","text":"/review now"}])j", true, "review", "now"},
      {R"j("   ")j", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto got = extractSlashCommandInvocation(userPayload(c.content));
    ASSERT_EQ(got.has_value(), c.found);
    if (!got) continue;
    EXPECT_EQ(got->Name, c.name);
    EXPECT_EQ(got->Args, c.args);
  }
  EXPECT_TRUE(isMalformedSlashCommandPayload(userPayload(R"j("  /  ")j")));
  EXPECT_FALSE(isMalformedSlashCommandPayload(userPayload(R"j("/x")j")));
  EXPECT_EQ(ExtractSlashCommandName(userPayload(R"j("/srv (MCP) q")j")), "srv (MCP)");
  jsonvalue::Object typed = userPayload(R"j("/compact")j");
  typed.Set("type", " user ");
  EXPECT_EQ(ExtractSlashCommandName(typed), "compact");
}

TEST(CommandsTest, SafeModelArguments) {
  EXPECT_TRUE(isSafeModelCommandArgument(" zadivo-mezzo "));
  EXPECT_TRUE(isSafeModelCommandArgument(std::string(256, 'm')));
  EXPECT_FALSE(isSafeModelCommandArgument(std::string(257, 'm')));
  std::string runes;
  for (int i = 0; i < 256; ++i) runes += "é";  // code points, not bytes
  EXPECT_TRUE(isSafeModelCommandArgument(runes));
  for (std::string_view bad : {"", "  ", "a<b", "a>b", "a\tb", "a\nb", "a\rb"}) {
    EXPECT_FALSE(isSafeModelCommandArgument(bad)) << bad;
  }
}

TEST(CommandsTest, InlineForkedAndDispatchableCommands) {
  auto withRaw = [](std::string name, std::string type, std::string_view raw) {
    protocol::SlashCommandInfo c;
    c.Name = std::move(name);
    c.Type = std::move(type);
    c.Raw = testing::Obj(raw);
    return c;
  };
  struct Case {
    protocol::SlashCommandInfo command;
    bool inlinePrompt, forked, dispatchable;
  } cases[] = {
      {withRaw("deploy", "", R"({"type":"prompt"})"), true, false, true},
      {withRaw("deploy", "Prompt", "{}"), true, false, true},
      {withRaw("deploy", "local", "{}"), false, false, false},
      {withRaw("deploy", "prompt", R"({"disableNonInteractive":true})"), false, false, false},
      // Raw keys count only as JSON booleans.
      {withRaw("deploy", "prompt", R"({"disableNonInteractive":"true","userInvocable":"false"})"), true, false,
       true},
      {withRaw("deploy", "prompt", R"({"userInvocable":false})"), false, false, false},
      {withRaw("deploy", "prompt", R"({"context":" Fork "})"), false, false, false},
      {withRaw("deploy", "prompt", R"({"context":"fork","runtimeSkill":true})"), false, true, true},
      {withRaw("deploy", "prompt", R"({"context":"fork","runtimeSkill":"true"})"), false, false, false},
      {withRaw("/model", "local", "{}"), false, false, true},
      {withRaw("review", "prompt", "{}"), true, false, false},
      {withRaw("panel", "", R"({"type":"local-jsx"})"), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.Name + " " + jsonvalue::Stringify(c.command.Raw));
    EXPECT_EQ(isInlinePromptCommand(c.command), c.inlinePrompt);
    EXPECT_EQ(isForkedRuntimeSkill(c.command), c.forked);
    EXPECT_EQ(IsSDKDispatchableSlashCommand(c.command), c.dispatchable);
  }
  EXPECT_TRUE(isHeadlessUnavailableCommand("panel", withRaw("panel", " LOCAL-JSX ", "{}")));
  EXPECT_TRUE(isHeadlessUnavailableCommand("/review", withRaw("x", "prompt", "{}")));
  EXPECT_FALSE(IsHeadlessBuiltinCommand(" / "));
  EXPECT_TRUE(IsHeadlessBuiltinCommand("/cost "));
  EXPECT_FALSE(IsHeadlessBuiltinCommand(" /cost"));  // the slash is dropped before trimming
}

}  // namespace
}  // namespace quarn::runtime
