/*
 * Checks how commands and agents from the built-ins, the configuration and a workspace snapshot
 * merge into the lists a runtime reports, and how a listed command is then found, judged
 * dispatchable and given its tool rules. Merge and dispatch cases pass hand-made values to free
 * functions, so order and precedence show without files. Lookup and permission cases build a
 * Runtime over a temporary directory, with the command files written before the build. The same
 * kind of runtime then serves two state checks: the auth status of an MCP server and the seeding
 * of file read state.
 */
#include "agent/runtime/server_info.h"

#include "agent/runtime/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tool/read_state.h"
#include "tool/executor/runtime.h"

#include "support/temp_dir.h"

namespace quarn::runtime {
namespace {

// Input order and duplicates are kept, so comparing the result with a literal list checks the
// place of each entry as well as its presence.
std::vector<std::string> names(const std::vector<protocol::SlashCommandInfo>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(c.Name);
  return out;
}

std::vector<std::string> names(const std::vector<protocol::AgentInfo>& agents) {
  std::vector<std::string> out;
  for (const auto& a : agents) out.push_back(a.Name);
  return out;
}

protocol::SlashCommandInfo workspaceCommand(std::string name) {
  protocol::SlashCommandInfo c;
  c.Name = std::move(name);
  c.Type = "prompt";
  c.Source = "projectSettings";
  return c;
}

// A failed build is recorded with EXPECT, which does not stop the test, and nullptr comes back.
// Callers therefore need their own ASSERT before the first dereference.
std::shared_ptr<Runtime> newRuntime(const testing::TempDir& dir) {
  Config config;
  config.ConfigDir = dir.Join("config").string();
  config.Project.ConfigDir = config.ConfigDir;
  config.Project.CWD = dir.Join("project").string();
  auto runtime = Runtime::New(std::move(config));
  EXPECT_TRUE(runtime.has_value());
  return runtime ? *runtime : nullptr;
}

TEST(ServerInfoTest, EmptySetupListsTheBuiltinsOnly) {
  // The null snapshot means no workspace at all, and the built-ins have to be listed even then.
  ServerInfoResult info = MergeServerInfo({}, {}, nullptr);
  EXPECT_EQ(names(info.Commands), (std::vector<std::string>{"compact", "model"}));
  EXPECT_TRUE(info.Agents.empty());
  testing::TempDir dir;
  auto runtime = newRuntime(dir);
  ASSERT_TRUE(runtime);
  // A runtime adds the built-in skills, which a user may always name.
  ServerInfoResult fromRuntime = runtime->ServerInfo();
  // The comparison is exact: the skills come first, then the two built-ins, so adding or
  // reordering a built-in skill changes this list.
  EXPECT_EQ(names(fromRuntime.Commands), (std::vector<std::string>{"update-config", "debug", "skillify", "remember",
                                                                   "stuck", "compact", "model"}));
  EXPECT_TRUE(fromRuntime.Agents.empty());
}

TEST(ServerInfoTest, WorkspaceCommandsKeepTheirPlaceButLaterSourcesWin) {
  workspace::Snapshot snapshot;
  // Traced through the merge: "deploy" keeps slot 0, the built-in "compact" takes over slot 1 from
  // "/Compact", the skill takes over slot 2 from "lint", and "model" matches nothing, so it is
  // appended. Matching thus ignores the leading slash and letter case.
  snapshot.Commands = {workspaceCommand("deploy"), workspaceCommand("/Compact"), workspaceCommand("lint")};
  executor::SlashSkill skill;
  skill.Name = "lint";
  skill.Description = "the skill";
  skill.Context = "fork";
  ServerInfoResult info = MergeServerInfo(SlashSkillCommands({skill}), {}, &snapshot);
  ASSERT_EQ(names(info.Commands), (std::vector<std::string>{"deploy", "compact", "lint", "model"}));
  // Type "local" and source "built-in" show that the whole entry was replaced; the workspace
  // helper had set "prompt" and "projectSettings".
  EXPECT_EQ(info.Commands[1].Type, "local");
  EXPECT_EQ(info.Commands[1].Source, "built-in");
  EXPECT_EQ(info.Commands[2].Type, "prompt");
  EXPECT_EQ(info.Commands[2].Description, "the skill");
  const jsonvalue::Object& raw = info.Commands[2].Raw;
  // An exact count, so a field added to or dropped from the raw form of a skill command shows up
  // here.
  EXPECT_EQ(raw.size(), 9u);
  EXPECT_TRUE(jsonvalue::BoolValue(raw.Get("runtimeSkill")));
  EXPECT_EQ(jsonvalue::StringValue(raw.Get("context")), "fork");
}

TEST(ServerInfoTest, ConfiguredAgentsSortedAndReplacedInPlace) {
  agent::Definitions definitions;
  // Inserted with zeta first, so the expected order below comes from sorting by name and not from
  // insertion.
  definitions["zeta"] = agent::Definition{.Description = "z", .Prompt = "pz"};
  definitions["alpha"] = agent::Definition{.Description = "a", .Prompt = "pa"};
  workspace::Snapshot snapshot;
  protocol::AgentInfo workspaceAlpha;
  workspaceAlpha.Name = "Alpha";
  workspaceAlpha.Description = "from the workspace";
  protocol::AgentInfo other;
  other.Name = "omega";
  snapshot.Agents = {workspaceAlpha, other};
  // The configured list is alpha, zeta. The workspace "Alpha" matches alpha without regard to case
  // and replaces it in slot 0, spelling included, and "omega" is new and goes last. For agents the
  // workspace wins, the reverse of commands.
  ServerInfoResult info = MergeServerInfo({}, ConfiguredAgentInfos(definitions), &snapshot);
  EXPECT_EQ(names(info.Agents), (std::vector<std::string>{"Alpha", "zeta", "omega"}));
  EXPECT_EQ(info.Agents[0].Description, "from the workspace");
}

TEST(ServerInfoTest, FindCommandIsCaseSensitiveAndSkipsBuiltins) {
  testing::TempDir dir;
  dir.WriteFile("project/.quarn/commands/review.md", "Review the change.\n");
  auto runtime = newRuntime(dir);
  ASSERT_TRUE(runtime);
  // One leading slash and surrounding blanks are accepted, and the name found comes back bare in
  // each case.
  for (std::string_view input : {"review", "/review", " /review "}) {
    auto found = runtime->findCommand(input);
    ASSERT_TRUE(found.has_value()) << input;
    EXPECT_EQ(found->Name, "review");
  }
  // Lookup compares case exactly, unlike the merge above, which let "compact" replace "/Compact".
  EXPECT_FALSE(runtime->findCommand("Review").has_value());
  // "compact" is listed by ServerInfo but is not found here, so a listed name does not imply a
  // findable one.
  EXPECT_FALSE(runtime->findCommand("compact").has_value());
  EXPECT_FALSE(runtime->findCommand("  ").has_value());
}

TEST(ServerInfoTest, CommandTurnsSetAndClearTheCommandRules) {
  testing::TempDir dir;
  // The file has to exist before the runtime is built below, and its front matter supplies the two
  // rules the test follows.
  dir.WriteFile("project/.quarn/commands/review.md",
                "---\nallowed-tools: Bash(git diff:*), Read\n---\nReview the change.\n");
  auto runtime = newRuntime(dir);
  ASSERT_TRUE(runtime);
  auto userMessage = [](std::string text) {
    jsonvalue::Object inner = jsonvalue::Object::New();
    inner.Set("role", "user");
    inner.Set("content", std::move(text));
    jsonvalue::Object message = jsonvalue::Object::New();
    message.Set("type", "user");
    message.Set("message", inner);
    return message;
  };
  // Takes a fresh snapshot on each call, so it sees the rules as they stand then. A missing source
  // and an empty list both come back empty.
  auto commandRules = [&runtime] {
    auto rules = runtime->HostState()->Snapshot().ToolAllowRules;
    auto it = rules.find(hoststate::kCommandSource);
    return it == rules.end() ? std::vector<std::string>{} : it->second;
  };
  runtime->syncCommandPermissionContext(userMessage("/review please"));
  auto found = runtime->findCommand("review");
  ASSERT_TRUE(found.has_value());
  // Compared in normalized form, since the stored rules need not be spelled as in the front
  // matter.
  EXPECT_EQ(commandRules(), hoststate::NormalizeRuleList(found->AllowedTools));
  // A turn that names no command has to drop the rules of the one before, or "/review" would go on
  // granting its tools during plain talk.
  runtime->syncCommandPermissionContext(userMessage("just talk"));
  EXPECT_TRUE(commandRules().empty());
  EXPECT_FALSE(runtime->ReplaceCommandPermissionContext("unknown"));
}

TEST(ServerInfoTest, DispatchableCommands) {
  auto command = [](std::string name, std::string type) {
    protocol::SlashCommandInfo c;
    c.Name = std::move(name);
    c.Type = std::move(type);
    return c;
  };
  EXPECT_TRUE(IsSDKDispatchableSlashCommand(command("/compact", "local")));
  // The type is acceptable, as "deploy" with "PROMPT" shows below, so it is the name "review" that
  // is refused.
  EXPECT_FALSE(IsSDKDispatchableSlashCommand(command("review", "prompt")));
  EXPECT_FALSE(IsSDKDispatchableSlashCommand(command(" / ", "prompt")));
  // "local" is enough for "/compact" but not for an ordinary name such as "deploy".
  EXPECT_FALSE(IsSDKDispatchableSlashCommand(command("deploy", "local")));
  EXPECT_TRUE(IsSDKDispatchableSlashCommand(command("deploy", "PROMPT")));
  protocol::SlashCommandInfo hidden = command("deploy", "");
  hidden.UserInvocable = false;
  EXPECT_FALSE(IsSDKDispatchableSlashCommand(hidden));
  executor::SlashSkill skill;
  skill.Name = "inline-skill";
  EXPECT_FALSE(IsSDKDispatchableSlashCommand(SlashSkillCommand(skill)));  // not user-invocable
  skill.UserInvocable = true;
  EXPECT_TRUE(IsSDKDispatchableSlashCommand(SlashSkillCommand(skill)));
  skill.Context = "fork";
  EXPECT_TRUE(IsSDKDispatchableSlashCommand(SlashSkillCommand(skill)));
}

TEST(ServerInfoTest, ClearAuthResponseClearsUnlessClearedIsNotTrue) {
  testing::TempDir dir;
  Config config;
  config.ConfigDir = dir.Join("config").string();
  config.Project.CWD = dir.Join("project").string();
  config.MCPSerialized = jsonvalue::Object::New();
  jsonvalue::Object server = jsonvalue::Object::New();
  server.Set("type", "http");
  config.MCPSerialized.Set("srv", server);
  // The handler succeeds but yields only blanks. The refresh in markNeedsAuth relies on this to
  // leave "srv" in needs-auth.
  config.OAuthTokenHandler = [](const platform::Context&) -> platform::Result<std::string> {
    return std::string("  ");
  };
  auto built = Runtime::New(std::move(config));
  ASSERT_TRUE(built.has_value());
  Runtime& rt = **built;
  auto needsAuth = [&rt] { return rt.mcpServers().Registry()->Snapshot().at("srv").Status == "needs-auth"; };
  // ASSERT inside a lambda returns from the lambda alone, which is why the loop asserts
  // needsAuth() again before going on.
  auto markNeedsAuth = [&rt] { ASSERT_TRUE(rt.mcpServers().Registry()->RefreshOAuthToken(platform::Context::Background(), "srv").has_value()); };
  struct Case {
    std::string name;
    jsonvalue::Object response;
    bool clears;
  };
  auto withCleared = [](jsonvalue::Value value) {
    jsonvalue::Object o = jsonvalue::Object::New();
    o.Set("cleared", std::move(value));
    return o;
  };
  std::vector<Case> cases = {
      {"absent response", jsonvalue::Object(), true},
      {"empty response", jsonvalue::Object::New(), true},
      {"cleared true", withCleared(true), true},
      {"cleared null", withCleared(jsonvalue::Value()), true},
      {"cleared false", withCleared(false), false},
      {"cleared text", withCleared(jsonvalue::Value("true")), false},
  };
  for (const Case& c : cases) {
    // An earlier case may have cleared the status, so each one starts by setting it again.
    markNeedsAuth();
    ASSERT_TRUE(needsAuth()) << c.name;
    rt.mcpServers().ApplyMCPClearAuthResponse("srv", c.response);
    EXPECT_EQ(needsAuth(), !c.clears) << c.name;
  }
}

// A file the host read is seeded in the conversation and the executor, unless
// it changed on disk after that read.
TEST(ServerInfoTest, SeedReadStateSkipsFilesChangedAfterTheRead) {
  testing::TempDir dir;
  auto runtime = newRuntime(dir);
  ASSERT_TRUE(runtime);
  std::filesystem::create_directories(dir.Join("project"));
  std::string path = dir.Join("project/notes.txt").string();
  { std::ofstream(path) << "a\r\nb\n"; }
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();

  // 1000 is in milliseconds since the epoch, so the file is newer than the claimed read. The call
  // still succeeds; it just seeds nothing.
  ASSERT_TRUE(runtime->SeedReadState(path, 1000));  // long before the file was written
  EXPECT_TRUE(runtime->ConversationState()->Snapshot().ReadFileState.empty());

  // One minute ahead of the clock, so the file's modification time cannot be later than the read.
  ASSERT_TRUE(runtime->SeedReadState(path, now + 60000));
  auto seeded = runtime->ConversationState()->Snapshot().ReadFileState;
  ASSERT_EQ(seeded.size(), 1u);
  EXPECT_EQ(seeded.begin()->first, path);
  EXPECT_GT(seeded.begin()->second, 0);
  auto state = runtime->Tools()->readFiles().readFileState(tool::ReadStateKey(path));
  ASSERT_TRUE(state);
  // The file holds "a\r\nb\n" on disk, so the content kept for the executor has its line ends
  // turned into "\n".
  EXPECT_EQ(state->Content, "a\nb\n");
}

}  // namespace
}  // namespace quarn::runtime
