/*
 * Checks how a child agent run is derived from its parent: the request is laid over the parent's
 * configuration, the parent's permission mode limits the child's, and the child's messages become
 * an output file and a result. The first tests call these steps as plain functions on values made
 * by hand. The later ones go through the runner from defaultAgentRunner, which gets its runtime,
 * provider and options from callbacks. Parent supplies these and keeps the children in the order
 * they ran, so a test with several runs finds them by index.
 */
#include "client/agent_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/runtime/runtime.h"
#include "platform/file/file.h"
#include "support/json.h"
#include "support/query/fake_tools.h"
#include "support/temp_dir.h"

namespace quarn::client {
namespace {

using testing::Json;
using testing::Obj;

// WorkingDirectory is the temporary root while Project.CWD is a directory below it, so a test can
// tell which of the two a child kept. "Read" and "/parent" serve the same end for inherited tools
// and directories.
runtime::Config parentConfig(const testing::TempDir& dir) {
  runtime::Config config;
  config.ConfigDir = dir.Join("config").string();
  config.Project.ConfigDir = config.ConfigDir;
  config.Project.CWD = dir.Join("project").string();
  config.Tools.Workspace.WorkingDirectory = dir.str();
  config.Tools.Permission.AllowedTools = {"Read"};
  config.Tools.Permission.AdditionalDirectories = {"/parent"};
  // The blanks around the model name are deliberate: the session memory case expects plain
  // "bg-model". The last test expects a "1h" cache lifetime from a parent built with the two cache
  // entries.
  config.Env = {{"QUARN_BACKGROUND_MODEL", " bg-model "},
                {"QUARN_PROMPT_CACHE_1H_ELIGIBLE", "1"},
                {"QUARN_PROMPT_CACHE_1H_ALLOWLIST", "repl_*"}};
  config.Model.Model = "parent-model";
  return config;
}

// Each case starts from a fresh parentConfig, gets the request applied under the id "agent-1", and
// is then judged by its own check function.
TEST(AgentRunnerConfigTest, RequestShapesTheChildConfiguration) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    protocol::AgentRunRequest request;
    std::function<void(const runtime::Config&)> check;
  };
  std::vector<Case> cases;
  protocol::AgentRunRequest memory;
  // The source is trimmed before it is recognised. For session memory the request's own Model is
  // passed over in favour of the background model from the environment, hence the name "ignored".
  memory.QuerySource = " session_memory ";
  memory.Model = "ignored";
  cases.push_back({"session memory", memory, [](const runtime::Config& c) {
                     EXPECT_EQ(c.Model.Model, "bg-model");
                     EXPECT_EQ(c.Bootstrap.ModelOverride, "bg-model");
                     EXPECT_TRUE(c.Tools.Permission.AllowedTools.empty());  // the request's, even empty
                     // This has to be fatal because the handler is called just below. A fatal
                     // failure returns from this lambda only, so the remaining cases still run.
                     ASSERT_TRUE(c.Tools.Permission.Handler);
                     permission::Request ask;
                     ask.ToolName = "Bash";
                     auto decision = c.Tools.Permission.Handler(platform::Context::Background(), ask);
                     ASSERT_TRUE(decision.has_value());
                     EXPECT_EQ(decision->Behavior, permission::kBehaviorDeny);
                     EXPECT_EQ(decision->Message, "Tool Bash is unavailable in background memory tasks.");
                     for (auto name : {"QUARN_DISABLE_AUTO_MEMORY", "QUARN_DISABLE_AUTO_MEMORY_EXTRACTION",
                                       "QUARN_DISABLE_AUTO_DREAM"}) {
                       EXPECT_EQ(c.Env.at(name), "1") << name;
                     }
                     EXPECT_EQ(c.PromptCacheQuerySource, "session_memory");
                   }});
  // A dream run gets a permission handler as session memory does, but QUARN_DISABLE_AUTO_MEMORY
  // must be absent from its environment.
  protocol::AgentRunRequest dream;
  dream.QuerySource = "auto_dream";
  cases.push_back({"auto dream keeps memory", dream, [](const runtime::Config& c) {
                     EXPECT_FALSE(c.Env.contains("QUARN_DISABLE_AUTO_MEMORY"));
                     EXPECT_TRUE(static_cast<bool>(c.Tools.Permission.Handler));
                   }});
  protocol::AgentRunRequest plain;
  plain.CWD = " /work/child ";
  plain.AgentType = " explorer ";
  plain.Model = " child-model ";
  plain.SkipTranscript = true;
  plain.CoordinatorMode = true;
  // Starting from the inherited "/parent", " /a/b/ " loses its blanks and its trailing slash and
  // is added as "/a/b". The second "/a/b" and "/parent" are duplicates, and "." and "" are
  // dropped, which leaves {"/parent", "/a/b"}.
  plain.AdditionalDirectories = {" /a/b/ ", "/a/b", ".", "", "/parent"};
  cases.push_back({"subagent", plain, [&dir](const runtime::Config& c) {
                     EXPECT_EQ(c.Project.CWD, "/work/child");
                     EXPECT_EQ(c.Session.CWD, "/work/child");
                     EXPECT_EQ(c.Bootstrap.ProjectRoot, "/work/child");
                     // It runs in its own directory; its permission checks keep the parent's.
                     EXPECT_EQ(c.Tools.Workspace.StartDirectory, "/work/child");
                     EXPECT_EQ(c.Tools.Workspace.WorkingDirectory, dir.str());
                     EXPECT_EQ(c.Session.SessionID, "agent-1");
                     EXPECT_EQ(c.Bootstrap.SessionSource, "agent-1");
                     EXPECT_EQ(c.PromptCacheAgentID, "agent-1");
                     // SkipTranscript has to reach two settings, one for the session and one for
                     // the bootstrap state.
                     EXPECT_TRUE(c.Session.DisablePersistence);
                     EXPECT_TRUE(c.Bootstrap.SessionPersistenceOff);
                     EXPECT_EQ(c.Bootstrap.MainThreadAgentType, "explorer");
                     EXPECT_EQ(c.Model.Model, "child-model");
                     EXPECT_TRUE(c.Tools.Workspace.PreventBashCWDChanges);
                     // This request names no tools either, but a plain subagent then keeps the
                     // parent's list. In the session memory case the empty list replaces it.
                     EXPECT_EQ(c.Tools.Permission.AllowedTools, (std::vector<std::string>{"Read"}));
                     EXPECT_EQ(c.Tools.Permission.AdditionalDirectories,
                               (std::vector<std::string>{"/parent", "/a/b"}));
                     EXPECT_EQ(c.Env.at("QUARN_DISABLE_AUTO_DREAM"), "1");
                     EXPECT_TRUE(c.Bootstrap.CoordinatorMode);
                     EXPECT_TRUE(c.Tools.Catalog.CoordinatorMode);
                     EXPECT_EQ(c.PromptCacheQuerySource, "");
                   }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Config config = parentConfig(dir);
    // These are set so that the run has something to clear. If they survived, the child would be
    // configured to resume the parent's session instead of starting its own.
    config.Session.Resume = "parent";
    config.Session.ResumeAt = "uuid";
    applyAgentRunRequestToRuntimeConfig(config, "agent-1", c.request);
    EXPECT_EQ(config.Session.Resume, "");
    EXPECT_EQ(config.Session.ResumeAt, "");
    c.check(config);
  }
  // Without inherited directories the same rules hold: " /x/y/ " is reduced to "/x/y", the repeat
  // is skipped, and "." and "" add nothing.
  EXPECT_EQ(appendAgentRunDirectories({}, {" /x/y/ ", "/x/y", ".", ""}), (std::vector<std::string>{"/x/y"}));
}

// An empty request takes the parent's mode, and an empty parent counts as "default". The modes
// don't form one simple ladder: "acceptEdits" and "auto" each refuse the other, and "plan" and
// "dontAsk" parents don't give way to "default". The two memory sources end in "default" whatever
// the parent has or the request asks for, as with "plan" under "acceptEdits".
TEST(AgentRunnerConfigTest, PermissionModeNeverExceedsTheParents) {
  struct Case {
    std::string parent;
    std::string requested;
    std::string source;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"default", "plan", "", "plan"},
           {"default", "dontAsk", "", "dontAsk"},
           {"default", "bubble", "", "bubble"},
           {"acceptEdits", "", "", "acceptEdits"},
           {"acceptEdits", "default", "", "default"},
           {"", "", "", "default"},
           // A wider mode than the parent's falls back to the parent's.
           {"default", "acceptEdits", "", "default"},
           {"default", "auto", "", "default"},
           {"default", "bypassPermissions", "", "default"},
           {"plan", "default", "", "plan"},
           {"dontAsk", "default", "", "dontAsk"},
           {"acceptEdits", "auto", "", "acceptEdits"},
           {"auto", "acceptEdits", "", "auto"},
           {"plan", " BYPASSPERMISSIONS ", "", "plan"},
           {"default", "Default", "", "default"},
           {"bypassPermissions", "acceptEdits", "", "acceptEdits"},
           {"bypassPermissions", "bypassPermissions", "", "bypassPermissions"},
           {"acceptEdits", "plan", "session_memory", "default"},
           {"bypassPermissions", "", "auto_dream", "default"},
       }) {
    SCOPED_TRACE(c.parent + "/" + c.requested + "/" + c.source);
    protocol::AgentRunRequest request;
    request.Mode = c.requested;
    request.QuerySource = c.source;
    EXPECT_EQ(agentRunPermissionModeForRequest(c.parent, request), c.want);
  }
  // Zero as the first argument means no limit was asked for, so the second applies. Otherwise the
  // first one wins, here 3 over 12.
  EXPECT_EQ(agentRunMaxTurns(0, 12), 12);
  EXPECT_EQ(agentRunMaxTurns(3, 12), 3);
}

// On bad JSON the test is marked as failed, but an empty message is returned instead of reading a
// missing value, so the caller can go on.
protocol::ReceivedMessage decode(std::string_view json) {
  auto m = protocol::DecodeMessage(Obj(json));
  EXPECT_TRUE(m.has_value()) << json;
  return m ? *m : protocol::ReceivedMessage{};
}

TEST(AgentRunnerOutputTest, OutputFileHoldsAssistantTextLinesOnly) {
  testing::TempDir dir;
  std::string path = dir.Join("out/deep/agent.txt").string();
  // Expected to give "one\ntwo\n": " one " is trimmed, the blank text and the tool call add no
  // line, and "two" follows on a line of its own.
  auto assistant = decode(R"({"type":"assistant","message":{"role":"assistant","content":[
    {"type":"text","text":" one "},{"type":"text","text":"  "},{"type":"tool_use","id":"t","name":"Read","input":{}},
    {"type":"text","text":"two"}]}})");
  auto user = decode(R"({"type":"user","message":{"role":"user","content":"not written"}})");
  appendAgentOutputMessage(path, user);
  // A user message alone must not even create the file. If the lookup itself fails, value_or(true)
  // makes the check fail too, so an error can't pass for absence.
  EXPECT_FALSE(platform::Exists(path).value_or(true));
  appendAgentOutputMessage(path, assistant);
  appendAgentOutputMessage(path, user);
  EXPECT_EQ(platform::ReadFile(path).value_or(""), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in st_mode. Both the file and the directory
  // created for it must be open to their owner only: 0600 and 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Join("out/deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A path that cannot be opened (its parent is a file) is passed over.
  appendAgentOutputMessage(path + "/below", assistant);
  // A path made only of blanks is treated like no path. Reading the first file again shows that
  // neither of these two calls added to it.
  appendAgentOutputMessage("  ", assistant);
  EXPECT_EQ(platform::ReadFile(path).value_or(""), "one\ntwo\n");
}

TEST(AgentRunnerOutputTest, ResultStatusCountsAndMetadata) {
  std::vector<jsonvalue::Object> collected = {
      Obj(R"({"type":"user","message":{"content":[{"type":"tool_use"}]}})"),
      Obj(R"({"type":"assistant","message":{"content":[{"type":"tool_use"},{"type":"text"},{"type":"tool_use"}]}})"),
      Obj(R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})")};
  // Tool calls are counted per block and only in assistant messages: the user message's block
  // gives 0, the next message 2 and the last 1, so 3 in all.
  EXPECT_EQ(countToolUseMessages(collected), 3);
  struct Case {
    bool isError;
    bool stopped;
    std::string want;
  };
  // The first row sets both flags to fix their precedence: an error outranks a stop, so the status
  // is "failed".
  for (const auto& c : std::vector<Case>{{true, true, "failed"}, {false, true, "stopped"}, {false, false, "completed"}}) {
    loop::QueryResult result;
    result.IsError = c.isError;
    result.Stopped = c.stopped;
    result.Result = "answer";
    result.Usage = Obj(R"({"input_tokens":10,"output_tokens":5})");
    protocol::AgentRunResult out = agentRunResult(result, "agent-1", "/t/agent-1.jsonl", collected);
    EXPECT_EQ(out.Status, c.want);
    EXPECT_EQ(out.Output, "answer");
    ASSERT_EQ(out.Content.size(), 1u);
    EXPECT_EQ(out.Content[0].Text, "answer");
    EXPECT_EQ(Json(out.Metadata), R"({"runner":"in_process","session_id":"agent-1","transcript_path":"/t/agent-1.jsonl"})");
    EXPECT_EQ(out.TotalToolUseCount, 3);
    EXPECT_EQ(out.Messages.size(), 3u);
    EXPECT_GT(out.TotalTokens, 0);
  }
}

// A parent session: a real runtime and a provider that answers each request
// with one text reply.
struct Parent {
  // Declared first so that it is destroyed last: the runtimes below have their configuration and
  // project paths inside this directory.
  testing::TempDir dir;
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<testing::ScriptedClient> provider;
  Options options;
  // Shared ownership keeps each child alive after its run, which lets a test ask whether the
  // runner closed it.
  std::vector<std::shared_ptr<runtime::Runtime>> children;
  std::vector<runtime::Config> childConfigs;

  // A constructor can't use the fatal gtest assertions, so a failed build is only noted and
  // runtime stays null. That is why each test checks parent.runtime before it goes on.
  Parent() {
    auto built = runtime::Runtime::New(parentConfig(dir));
    EXPECT_TRUE(built.has_value());
    if (built) runtime = *built;
    // One complete reply: the text comes in a delta between the start and stop of its block, and
    // "end_turn" ends the exchange without a tool call, so a run needs a single request.
    provider = std::make_shared<testing::ScriptedClient>(std::vector<provider::StreamEvent>{
        testing::Event(R"({"type":"message_start","message":{"id":"msg_1","model":"m","usage":{"input_tokens":3}}})"),
        testing::Event(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
        testing::Event(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"child says hi"}})"),
        testing::Event(R"({"type":"content_block_stop","index":0})"),
        testing::Event(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":4}})"),
        testing::Event(R"({"type":"message_stop"})")});
    options.Runtime.MaxTurns = 7;
  }
  // Closes the parent's runtime only. Closing a child is the runner's task, and the tests check
  // it.
  ~Parent() {
    if (runtime) runtime->Close();
  }
  // The callbacks capture this and read the members when they are called, so the runner must not
  // outlive its Parent. Passing false makes the runtime callback return null, as if there were no
  // parent session.
  AgentRunner runner(bool withRuntime = true) {
    AgentRunnerParent p;
    p.Runtime = [this, withRuntime] { return withRuntime ? runtime : nullptr; };
    p.Provider = [this] { return provider; };
    p.Options = [this] { return options; };
    p.NewRuntime = [this](runtime::Config config) -> platform::Result<std::shared_ptr<runtime::Runtime>> {
      // The configuration is copied before it is moved into the new runtime, and it is kept even
      // if building fails. A child is added only on success, so the two vectors share their
      // indexes as long as each build succeeds.
      childConfigs.push_back(config);
      auto child = runtime::Runtime::New(std::move(config));
      if (child) children.push_back(*child);
      return child;
    };
    return defaultAgentRunner(std::move(p));
  }
};

// One successful run is followed through all its outlets: the callbacks, the result, the output
// file, the child's configuration and the provider. The generated session id ties them together.
TEST(AgentRunnerRunTest, ChildRunsOnTheParentsProviderAndIsClosed) {
  Parent parent;
  ASSERT_TRUE(parent.runtime);
  std::vector<std::string> seen;
  std::optional<protocol::AgentThreadBinding> bound;
  protocol::AgentRunRequest request;
  request.Prompt = "do it";
  request.OutputFile = parent.dir.Join("agent.out").string();
  request.OnMessage = [&](const protocol::ReceivedMessage& m) { seen.push_back(m.Type); };
  request.OnThreadReady = [&](const protocol::AgentThreadBinding& b) { bound = b; };
  auto result = parent.runner()(platform::Context::Background(), request);
  ASSERT_TRUE(result.has_value()) << result.error().message();

  std::string id = jsonvalue::StringValue(result->Metadata.Get("session_id"));
  // The request has no AgentID, so an id is generated: the 9 characters of "subagent-" and 16
  // lowercase hex digits, 25 in all. The search for other characters therefore starts at position
  // 9.
  ASSERT_EQ(id.size(), std::string("subagent-").size() + 16) << id;
  EXPECT_TRUE(id.starts_with("subagent-"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 9), std::string::npos) << id;
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->SessionID, id);
  EXPECT_EQ(result->Status, "completed");
  EXPECT_EQ(result->Result, "child says hi");
  // The run returns at least the prompt and the reply. The prompt comes first and must already
  // carry the child's session id, not the parent's.
  ASSERT_GE(result->Messages.size(), 2u);
  jsonvalue::Object prompt = jsonvalue::MapValue(result->Messages.At(0));
  EXPECT_EQ(jsonvalue::StringValue(prompt.Get("session_id")), id);
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(platform::ReadFile(request.OutputFile).value_or(""), "child says hi\n");
  ASSERT_EQ(parent.childConfigs.size(), 1u);
  EXPECT_EQ(parent.childConfigs[0].Session.SessionID, id);
  ASSERT_EQ(parent.children.size(), 1u);
  EXPECT_TRUE(parent.children[0]->IsClosed());
  // The single request shows up at the parent's own provider, so the child did not use another
  // one. Closing the child must leave the parent's runtime open.
  ASSERT_EQ(parent.provider->Requests().size(), 1u);
  EXPECT_FALSE(parent.runtime->IsClosed());
}

TEST(AgentRunnerRunTest, ChildIsClosedWhenTheRunFailsAndNoParentMeansUnavailable) {
  Parent parent;
  ASSERT_TRUE(parent.runtime);
  // The context is cancelled before the run starts. The child is still built, so this covers
  // closing it on the failure path as well as returning the error.
  auto cancelled = platform::WithCancel(platform::Context::Background());
  cancelled.cancel();
  protocol::AgentRunRequest request;
  // A given AgentID replaces the generated one and is trimmed first, so the child's session is
  // "agent-7".
  request.AgentID = " agent-7 ";
  request.Prompt = "x";
  auto failed = parent.runner()(cancelled.ctx, request);
  ASSERT_FALSE(failed.has_value());
  ASSERT_EQ(parent.children.size(), 1u);
  EXPECT_EQ(parent.childConfigs[0].Session.SessionID, "agent-7");
  EXPECT_TRUE(parent.children[0]->IsClosed());

  // This call uses a live context, so the cancellation above can't be the cause of the error; the
  // null runtime is.
  auto unavailable = parent.runner(false)(platform::Context::Background(), request);
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().message(), kErrAgentRunnerUnavailable);
}

TEST(AgentRunnerRunTest, BypassRequestInADefaultSessionRunsInTheParentsMode) {
  Parent parent;
  ASSERT_TRUE(parent.runtime);
  protocol::AgentRunRequest request;
  request.Prompt = "x";
  // Asking for a wider mode is no error: the run goes ahead, and the child ends up in the parent's
  // "default".
  request.Mode = "bypassPermissions";
  auto result = parent.runner()(platform::Context::Background(), request);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(parent.children.size(), 1u);
  EXPECT_EQ(parent.children[0]->CurrentPermissionMode(""), "default");

  // A parent that may bypass but runs in "default" still keeps its child
  // in "default"; one that bypasses itself lets its child do the same.
  parent.options.Runtime.AllowDangerouslySkipPermissions = true;
  ASSERT_TRUE(parent.runner()(platform::Context::Background(), request).has_value());
  ASSERT_EQ(parent.children.size(), 2u);
  EXPECT_EQ(parent.children[1]->CurrentPermissionMode(""), "default");
  // The parent's mode is changed while it is running, and the unchanged request now gets what it
  // asks for. The limit is thus taken from the parent's current mode at each run, not from the one
  // it was built with.
  parent.runtime->ApplyPermissionMode("bypassPermissions");
  ASSERT_TRUE(parent.runner()(platform::Context::Background(), request).has_value());
  ASSERT_EQ(parent.children.size(), 3u);
  EXPECT_EQ(parent.children[2]->CurrentPermissionMode(""), "bypassPermissions");
}

TEST(AgentRunnerRunTest, TheTypesPromptAndTheInitialMessagesReachTheChildsRequest) {
  Parent parent;
  ASSERT_TRUE(parent.runtime);
  protocol::AgentRunRequest request;
  request.AgentID = "agent-5";
  request.AgentType = "helper";
  request.Prompt = "count the files";
  // An initial message in the form a hook's attachment takes. Its text differs from the prompt's,
  // so each can be looked for on its own in the request.
  request.InitialMessages = jsonvalue::List{jsonvalue::Object{
      {"type", "attachment"},
      {"attachment", jsonvalue::Object{{"type", "hook_additional_context"},
                                       {"hook_name", "SubagentStart"},
                                       {"hook_event", "SubagentStart"},
                                       {"tool_use_id", "SubagentStart"},
                                       {"content", jsonvalue::List{"Mind the vendored dir."}}}}}};
  // Built and called on the spot, this differs from Parent::runner() mainly in its NewRuntime,
  // which adds the "helper" definition to the child's configuration before building it. The
  // callbacks refer to parent, so it has to outlive the runner.
  auto runner = [&] {
    AgentRunnerParent p;
    p.Runtime = [&] { return parent.runtime; };
    p.Provider = [&] { return parent.provider; };
    p.Options = [&] { return parent.options; };
    p.NewRuntime = [&](runtime::Config config) -> platform::Result<std::shared_ptr<runtime::Runtime>> {
      config.Tools.Agent.Definitions["helper"] = agent::Definition{.AgentType = "helper", .Prompt = "You help."};
      auto child = runtime::Runtime::New(std::move(config));
      if (child) parent.children.push_back(*child);
      return child;
    };
    return defaultAgentRunner(std::move(p));
  }();
  // The type's prompt is checked on a configuration instead of on the request sent. The definition
  // has to be in place before the request is applied, because that step finds the prompt through
  // AgentType.
  runtime::Config seen = parent.runtime->ConfigSnapshot();
  seen.Tools.Agent.Definitions["helper"] = agent::Definition{.AgentType = "helper", .Prompt = "You help."};
  applyAgentRunRequestToRuntimeConfig(seen, "agent-5", request);
  EXPECT_EQ(seen.AppendSystemPrompt, "You help.");

  auto result = runner(platform::Context::Background(), request);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(parent.provider->Requests().size(), 1u);
  std::string messages;
  // Kept in a local copy so that the list stays alive during the loop over one of its members.
  const auto requests = parent.provider->Requests();
  // The contents are joined into one string, so the checks hold whichever message carries each
  // text. They fix that both texts reach the model, not their order.
  for (const auto& m : requests[0].Messages) messages += jsonvalue::Stringify(m.Content);
  EXPECT_NE(messages.find("Mind the vendored dir."), std::string::npos) << messages;
  EXPECT_NE(messages.find("count the files"), std::string::npos) << messages;
}

TEST(AgentRunnerRunTest, MemoryJobsCarryTheParentsPromptCacheContext) {
  Parent parent;
  ASSERT_TRUE(parent.runtime);
  // A parent outside "default" makes the two children differ at the end: the memory job is put
  // back to "default", while the plain run inherits "acceptEdits".
  parent.runtime->ApplyPermissionMode("acceptEdits");
  protocol::AgentRunRequest memory;
  memory.Prompt = "remember";
  memory.QuerySource = "session_memory";
  ASSERT_TRUE(parent.runner()(platform::Context::Background(), memory).has_value());
  protocol::AgentRunRequest plain;
  plain.Prompt = "work";
  ASSERT_TRUE(parent.runner()(platform::Context::Background(), plain).has_value());

  ASSERT_EQ(parent.childConfigs.size(), 2u);
  // Fatal because the checks that follow read the context. Index 0 is the memory job and index 1
  // the plain run, which must carry no such context.
  ASSERT_TRUE(parent.childConfigs[0].ForkCacheContext.has_value());
  // The parent's session is the prompt-cache key; its prompt the child's.
  EXPECT_EQ(parent.childConfigs[0].ForkCacheContext->PromptCacheKey, parent.runtime->CurrentSessionID(""));
  EXPECT_FALSE(parent.childConfigs[0].ForkCacheContext->PromptCacheKey.empty());
  EXPECT_FALSE(parent.childConfigs[0].ForkCacheContext->SystemPromptBlocks.empty());
  EXPECT_EQ(parent.childConfigs[0].ForkCacheContext->PromptCacheTTL, "1h");  // the parent's query source
  EXPECT_FALSE(parent.childConfigs[1].ForkCacheContext.has_value());
  EXPECT_EQ(parent.children[0]->CurrentPermissionMode(""), "default");
  EXPECT_EQ(parent.children[1]->CurrentPermissionMode(""), "acceptEdits");
}

}  // namespace
}  // namespace quarn::client
