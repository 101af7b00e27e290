/*
 * Runs a child agent to its end inside the calling process and packs the outcome as an
 * AgentRunResult. runAgent drives it: snapshot the parent's configuration, fit it to the request,
 * build the child runtime, settle its permission mode, connect its MCP servers, seed its
 * conversation, then prepare the prompt and run the query loop. Every message the loop emits goes
 * through one callback that collects it, hands it to the host, appends it to the output file and
 * dispatches it into the child. The order matters: the query works on the state that the earlier
 * steps left in the child.
 */
#include "client/agent_runner.h"

#include <sys/stat.h>

#include <set>

#include "agent/context/compact/token_estimate.h"
#include "agent/runtime/runtime.h"
#include "client/session_engine.h"
#include "environment/filesystem/filesystem.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "provider/model_alias.h"

namespace quarn::client {

namespace {

constexpr std::string_view kBypassPermissions = "bypassPermissions";
// Serves twice: as the mode of a parent that reports a blank one, and as the fixed mode of
// background memory jobs.
constexpr std::string_view kModeDefault = "default";

// A missing name and a blank value both give "", so the model choice below can fall through to its
// next candidate with a plain empty() test.
std::string envValue(const env::Map& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : platform::TrimSpace(it->second);
}

// Milliseconds since the epoch with the finer part cut off: 12 s and 345678901 ns give 12345. stat
// follows symbolic links, so a link to a regular file passes requireRegular. nullopt stands for a
// failed stat as well as for the wrong kind of file.
std::optional<int64_t> modifiedMs(const std::string& path, bool requireRegular) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (requireRegular && !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The child's emitted messages never reach the parent's queue; only the
// tombstones among what the dispatch adds change the child's conversation.
platform::Result<void> dispatchChildAgentMessage(runtime::Runtime& child, const protocol::ReceivedMessage& message) {
  auto decision = child.DispatchReceivedMessage(message);
  if (!decision) return std::unexpected(decision.error());
  // Fetched after the dispatch and possibly null; without a conversation the tombstones are passed
  // over and the dispatch still counts as a success.
  auto conversation = child.ConversationState();
  for (const auto* list : {&decision->Before, &decision->After}) {
    for (const auto& m : *list) {
      if (m.Type != protocol::kMessageTombstone || !conversation) continue;
      // The first tombstone that fails ends the walk. Those before it stay applied.
      if (auto applied = conversation->ApplyTombstone(m); !applied) return applied;
    }
  }
  return {};
}

// Gives the child each distinct preloaded file with the modification time it has now. This is best
// effort: a file that is gone or not regular is skipped and a failed seeding is ignored, so a
// stale list cannot stop the run.
void seedAgentRunReadState(runtime::Runtime& child, const std::vector<std::string>& paths) {
  std::set<std::string> seen;
  for (const auto& raw : paths) {
    if (platform::IsBlank(raw)) continue;
    std::string path = platform::Clean(platform::TrimSpace(raw));
    // Repeats are found after cleaning, so "/a/./b" and "/a/b" count once. "." names the directory
    // itself and is no file to seed.
    if (path == "." || !seen.insert(path).second) continue;
    if (auto mtime = modifiedMs(path, true)) platform::IgnoreResult(child.SeedReadState(path, *mtime));
  }
}

// Puts the fork context and initial messages into a child whose conversation is still empty;
// runAgent checks that before calling. The whole list is decoded first, so one malformed item
// fails the run before any message has reached the child.
platform::Result<void> seedChildRuntimeInitialMessages(runtime::Runtime& child, const jsonvalue::List& items) {
  if (items.empty()) return {};
  std::vector<protocol::ReceivedMessage> messages;
  for (const auto& item : items) {
    jsonvalue::Object object = jsonvalue::CloneMapPreserveTypedSlices(jsonvalue::MapValue(item));
    if (object.empty()) continue;
    auto decoded = protocol::DecodeMessage(object);
    if (!decoded) return std::unexpected(decoded.error());
    messages.push_back(std::move(*decoded));
  }
  auto recorder = child.Session();
  // The messages may carry the session id of the conversation they were taken from, so they are
  // rebound to the child's current one. Without a recorder the id is "" and the binding leaves
  // them as they are.
  messages = bindAgentRunMessagesToSession(std::move(messages), recorder ? recorder->CurrentSessionID("") : "");
  std::string transcript = recorder ? recorder->TranscriptPath() : "";
  struct stat st {};
  // No path, a failed stat and a zero-length file all count as an empty transcript, so a file not
  // yet created takes the recording path below.
  bool emptyTranscript = transcript.empty() || ::stat(transcript.c_str(), &st) != 0 || st.st_size == 0;
  if (!emptyTranscript) {
    // A transcript with content takes the whole batch as local messages, attachments included. The
    // loop below, which records messages one by one, is left out.
    child.SeedLocalMessages(messages);
    return {};
  }
  for (const auto& m : messages) {
    // An attachment becomes what the model reads only on the loop's way in.
    if (m.Type == protocol::kMessageAttachment) {
      if (auto dispatched = dispatchChildAgentMessage(child, m); !dispatched) return dispatched;
      continue;
    }
    if (auto recorded = child.RecordLocalMessage(m); !recorded) return recorded;
  }
  return {};
}

platform::Result<void> injectAgentCriticalSystemReminder(runtime::Runtime& child, std::string_view agentID,
                                                         std::string_view text) {
  std::string reminder = platform::TrimSpace(text);
  // Blank text means no reminder was asked for, which is a success. Otherwise the reminder is
  // dispatched as an attachment, the same way in as the attachments among the initial messages.
  if (reminder.empty()) return {};
  jsonvalue::Object object{{"type", "attachment"},
                           {"session_id", agentID},
                           {"attachment", jsonvalue::Object{{"type", "critical_system_reminder"}, {"content", reminder}}}};
  auto message = protocol::DecodeMessage(object);
  if (!message) return std::unexpected(message.error());
  return dispatchChildAgentMessage(child, *message);
}

// Any step that fails returns its error at once, and the child, if built by then, is closed on the
// way out. A query that ends in an error state but returns a result is different: it becomes a
// normal return with the status "failed".
platform::Result<protocol::AgentRunResult> runAgent(const AgentRunnerParent& parent, const platform::Context& ctx,
                                                    const protocol::AgentRunRequest& request) {
  // The shared pointers are held for the whole run, so the parent runtime and the provider stay
  // alive even if the session lets go of its own references meanwhile. A missing getter is treated
  // like one that returns null.
  std::shared_ptr<runtime::Runtime> parentRuntime = parent.Runtime ? parent.Runtime() : nullptr;
  std::shared_ptr<provider::Client> providerClient = parent.Provider ? parent.Provider() : nullptr;
  if (!parentRuntime || !providerClient) return platform::Fail(std::string(kErrAgentRunnerUnavailable));
  Options options = parent.Options ? parent.Options() : Options{};

  runtime::Config config = parentRuntime->ConfigSnapshot();
  // Only the background memory jobs take over the parent's fork cache context. It is copied into
  // the configuration before the child is built from it.
  if (isBackgroundMemoryQuerySource(request.QuerySource)) {
    config.ForkCacheContext = parentRuntime->ForkCacheContextSnapshot();
  }
  std::string agentID = platform::TrimSpace(request.AgentID);
  // The id doubles as the child's session id, so a request without one gets a random id behind the
  // prefix instead of sharing an empty id with other runs.
  if (agentID.empty()) agentID = std::string(kAgentIDPrefix) + randomAgentLoopID();
  applyAgentRunRequestToRuntimeConfig(config, agentID, request);

  auto built = parent.NewRuntime ? parent.NewRuntime(std::move(config)) : runtime::Runtime::New(std::move(config));
  if (!built) return std::unexpected(built.error());
  std::shared_ptr<runtime::Runtime> child = *built;
  // Its MCP connections and processes end with the run, however it ends.
  platform::ScopeExit closeChild([&child] { child->Close(); });
  // Comes after the scope guard, so a failure from here on still closes the child, and before the
  // query, so the inherited permissions are in place when tools first run.
  child->sessionPermissions().InheritSessionPermissions(parentRuntime->sessionPermissions());

  seedAgentRunReadState(*child, request.PreloadedReadFiles);
  std::string transcriptPath = child->Session() ? child->Session()->TranscriptPath() : "";
  // The host learns the id and transcript path before the MCP servers connect and the query
  // starts. It can therefore have this binding for a run that later fails.
  if (request.OnThreadReady) request.OnThreadReady(protocol::AgentThreadBinding{agentID, transcriptPath});

  std::string parentMode = parentRuntime->CurrentPermissionMode(options.Runtime.PermissionMode);
  // The requested mode is capped by the parent's mode at this moment. The same string goes to the
  // runtime here and to the query below, so both work under one mode.
  std::string mode = agentRunPermissionModeForRequest(parentMode, request);
  child->ApplyPermissionMode(mode);

  // The handler has to be installed before the connections are made, as a server may ask for
  // authentication while connecting.
  child->mcpServers().SetMCPAuthenticateHandler(parent.MCPAuthenticate);
  if (auto connected = child->mcpServers().ConnectMCPServers(ctx); !connected) return std::unexpected(connected.error());

  // A child that already holds messages is not seeded, which keeps the initial messages from
  // appearing twice.
  if (auto conversation = child->ConversationState(); conversation && conversation->Snapshot().MutableMessages.empty()) {
    if (auto seeded = seedChildRuntimeInitialMessages(*child, agentRunInitialMessages(request)); !seeded) {
      return std::unexpected(seeded.error());
    }
  }
  if (auto injected = injectAgentCriticalSystemReminder(*child, agentID, request.CriticalSystemReminder); !injected) {
    return std::unexpected(injected.error());
  }

  jsonvalue::Object promptMessage{{"type", "user"},
                                  {"session_id", agentID},
                                  {"message", jsonvalue::Object{{"role", "user"}, {"content", request.Prompt}}}};
  auto prepared = child->PrepareOutboundMessage(promptMessage, agentID);
  if (!prepared) return std::unexpected(prepared.error());
  // The prompt opens the collected list, since it is prepared here and not emitted by the loop.
  // The copy keeps the list independent of the prepared object.
  std::vector<jsonvalue::Object> collected{jsonvalue::CloneMapPreserveTypedSlices(*prepared)};

  // Called for each emitted message. It is collected and shown to the host before the dispatch, so
  // a failing dispatch still leaves it with both. The references it captures are locals of
  // runAgent, so the callback must not outlive this call.
  loop::MessageEmitter emit = [&](const protocol::ReceivedMessage& message) -> platform::Result<void> {
    if (auto raw = receivedMessageRaw(message); raw && !raw->empty()) collected.push_back(std::move(*raw));
    if (request.OnMessage) request.OnMessage(message);
    appendAgentOutputMessage(request.OutputFile, message);
    return dispatchChildAgentMessage(*child, message);
  };
  runtime::QueryConfig query;
  query.Provider = providerClient;
  query.SessionID = agentID;
  query.PermissionMode = mode;
  query.CoordinatorMode = request.CoordinatorMode;
  // A request without a usable limit runs under the parent session's limit.
  query.MaxTurns = agentRunMaxTurns(request.MaxTurns, options.Runtime.MaxTurns);
  query.MaxThinkingTokens = options.Runtime.MaxThinkingTokens;
  auto result = child->RunQuery(ctx, emit, query);
  if (!result) return std::unexpected(result.error());
  return agentRunResult(*result, agentID, transcriptPath, collected);
}

}  // namespace

AgentRunnerParent agentRunnerParent(SessionEngine& engine) {
  AgentRunnerParent parent;
  parent.Runtime = [&engine] { return engine.runtime(); };
  parent.Provider = [&engine]() -> std::shared_ptr<provider::Client> { return engine.provider(); };
  parent.Options = [&engine] { return engine.options(); };
  parent.MCPAuthenticate = [&engine](const platform::Context& ctx, std::string_view server) {
    return engine.mcp().Authenticate(ctx, server);
  };
  return parent;
}

// The getters move into the returned function and are called only when a run starts, so one runner
// can serve a session whose runtime or provider changes between runs.
AgentRunner defaultAgentRunner(AgentRunnerParent parent) {
  return [parent = std::move(parent)](const platform::Context& ctx, const protocol::AgentRunRequest& request) {
    return runAgent(parent, ctx, request);
  };
}

bool isBackgroundMemoryQuerySource(std::string_view source) {
  std::string s = platform::TrimSpace(source);
  return s == "auto_dream" || s == "session_memory" || s == "extract_memories";
}

bool usesPersistentMemoryStore(std::string_view source) {
  std::string s = platform::TrimSpace(source);
  return s == "auto_dream" || s == "extract_memories";
}

platform::Result<permission::Decision> denyBackgroundMemoryTool(const platform::Context&,
                                                                const permission::Request& request) {
  return permission::Deny("Tool " + request.ToolName + " is unavailable in background memory tasks.", false);
}

std::vector<std::string> appendAgentRunDirectories(const std::vector<std::string>& existing,
                                                   const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Existing entries are walked first, so they keep their places: {"/a", " /b "} with {"/b", "/c"}
  // gives "/a", "/b", "/c".
  for (const auto* list : {&existing, &extra}) {
    for (const auto& raw : *list) {
      if (platform::IsBlank(raw)) continue;
      std::string dir = platform::Clean(platform::TrimSpace(raw));
      if (dir == "." || !seen.insert(dir).second) continue;
      out.push_back(std::move(dir));
    }
  }
  return out;
}

// Edits the snapshot in place, field by field; what is not touched stays as the parent had it. The
// directory, session, prompt, model, tool and memory settings must all be settled here, because
// the runtime is built from the result.
void applyAgentRunRequestToRuntimeConfig(runtime::Config& config, std::string_view agentID,
                                         const protocol::AgentRunRequest& request) {
  std::string cwd = platform::TrimSpace(request.CWD);
  if (!cwd.empty()) {
    // The child runs in its own directory; what it may touch and whose
    // rules count stay the parent's working directory.
    for (const std::string* parent : {&config.Tools.Workspace.WorkingDirectory, &config.Project.CWD,
                                      &config.Bootstrap.ProjectRoot, &config.Bootstrap.CWD}) {
      // The first non-blank of the four becomes the working directory. With a blank
      // WorkingDirectory, a Project.CWD of "/repo" and a request for "/repo/sub", the workspace
      // stays "/repo" and the child starts in "/repo/sub".
      if (platform::IsBlank(*parent)) continue;
      config.Tools.Workspace.WorkingDirectory = platform::TrimSpace(*parent);
      break;
    }
    // These assignments come after the search above, which still has to read the parent's values
    // from three of the same fields.
    config.Project.CWD = cwd;
    config.Session.CWD = cwd;
    config.Bootstrap.CWD = cwd;
    config.Bootstrap.OriginalCWD = cwd;
    config.Bootstrap.ProjectRoot = cwd;
    config.Tools.Workspace.StartDirectory = cwd;
    if (platform::IsBlank(config.Tools.Workspace.WorkingDirectory)) config.Tools.Workspace.WorkingDirectory = cwd;
  }
  // The snapshot may name a session the parent resumed. Left in place, it would tie the child to
  // that session instead of its own id.
  config.Session.Resume.clear();
  config.Session.ResumeAt.clear();
  config.Session.SessionID = agentID;
  // Both switches are set together, one for the session recorder's configuration and one for the
  // bootstrap state, so the two agree that nothing is persisted.
  if (request.SkipTranscript) {
    config.Session.DisablePersistence = true;
    config.Bootstrap.SessionPersistenceOff = true;
  }
  config.Bootstrap.SessionID = agentID;
  config.Bootstrap.SessionSource = agentID;
  config.PromptCacheAgentID = agentID;
  std::string agentType = platform::TrimSpace(request.AgentType);
  if (!agentType.empty()) {
    config.Bootstrap.AgentType = agentType;
    config.Bootstrap.MainThreadAgentType = agentType;
    // The agent type's own prompt tells the child its role, after the
    // session's appended parts.
    const agent::Definitions& types =
        config.Tools.Agent.Definitions.empty() ? config.AgentDefinitions : config.Tools.Agent.Definitions;
    // An unknown type or a blank prompt adds no text, but the type name set above remains.
    if (auto it = types.find(agentType); it != types.end() && !platform::IsBlank(it->second.Prompt)) {
      // When the parent keeps its appended prompt in static and dynamic parts, the role goes to
      // the dynamic one and the static text stays as it was. Otherwise it joins the single
      // appended prompt.
      const bool split = !platform::IsBlank(config.AppendSystemPromptStatic) ||
                         !platform::IsBlank(config.AppendSystemPromptDynamic);
      std::string& append = split ? config.AppendSystemPromptDynamic : config.AppendSystemPrompt;
      append = runtime::JoinPromptParts({append, it->second.Prompt});
    }
  }
  std::string model;
  bool memoryJob = isBackgroundMemoryQuerySource(request.QuerySource);
  // A memory job's tool list is replaced outright, even by an empty one, so it cannot inherit the
  // parent's allowed tools. For other children an empty list means no restriction was requested,
  // and the parent's list stays.
  if (memoryJob) {
    model = envValue(config.Env, kEnvBackgroundModel);
    config.Tools.Permission.AllowedTools = request.AllowedTools;
    config.Tools.Permission.Handler = denyBackgroundMemoryTool;
    config.Tools.Permission.WritesOnlyToMemoryStore = usesPersistentMemoryStore(request.QuerySource);
  }
  // The first non-blank candidate wins: the background model for memory jobs, then the subagent
  // variable, then the request. The environment thus outranks the request, and with none of them
  // the parent's model stays.
  if (model.empty()) model = envValue(config.Env, kEnvSubagentModel);
  if (model.empty()) model = platform::TrimSpace(request.Model);
  if (!model.empty()) {
    // The alias is resolved once and the result written to all three places, so the provider call,
    // the bootstrap state and the tools name the same model.
    std::string resolved = provider::ResolveModelAlias(model, config.Env);
    config.Model.Model = resolved;
    config.Bootstrap.ModelOverride = resolved;
    config.Tools.Workspace.CurrentModel = resolved;
  }
  config.Tools.Workspace.PreventBashCWDChanges = true;
  if (!memoryJob && !request.AllowedTools.empty()) config.Tools.Permission.AllowedTools = request.AllowedTools;
  config.Tools.Permission.AdditionalDirectories =
      appendAgentRunDirectories(config.Tools.Permission.AdditionalDirectories, request.AdditionalDirectories);
  std::string source = platform::TrimSpace(request.QuerySource);
  if (!source.empty()) config.PromptCacheQuerySource = source;
  // Switches off automatic memory work inside the child unless the child is itself a job that
  // keeps the store. "session_memory" is a memory job but not one of those, so it gets the
  // switches too.
  if (!usesPersistentMemoryStore(source)) {
    for (std::string_view name :
         {"QUARN_DISABLE_AUTO_MEMORY", "QUARN_DISABLE_AUTO_MEMORY_EXTRACTION", "QUARN_DISABLE_AUTO_DREAM"}) {
      config.Env.insert_or_assign(std::string(name), "1");
    }
  }
  config.Bootstrap.CoordinatorMode = request.CoordinatorMode;
  config.Tools.Catalog.CoordinatorMode = request.CoordinatorMode;
  config.Subagent = true;
  config.SubagentInBackground = request.RunInBackground;
}

namespace {

// How much a mode lets a session do without asking: plan reads only, dontAsk
// refuses what would be asked, default and bubble ask, acceptEdits and auto
// each let a different kind of call through, bypassPermissions lets all.
int permissionModeRank(std::string_view mode) {
  if (mode == "plan") return 0;
  if (mode == "dontAsk") return 1;
  if (mode == "default" || mode == "bubble") return 2;
  if (mode == "acceptEdits" || mode == "auto") return 3;
  if (mode == kBypassPermissions) return 4;
  // Spellings are matched exactly, so "Plan" is as unknown as any other word. The negative rank
  // makes permissionModeWithin refuse it.
  return -1;
}

}  // namespace

bool permissionModeWithin(std::string_view requested, std::string_view parent) {
  if (requested == parent) return true;
  // Examples: "plan" (0) is within "default" (2), and "default" and "bubble" are within each other
  // as both rank 2. "auto" is not within "acceptEdits" although both rank 3.
  const int want = permissionModeRank(requested);
  const int have = permissionModeRank(parent);
  if (want < 0 || have < 0) return false;
  // acceptEdits and auto are not comparable: neither is within the other.
  return want < have || (want == have && want == 2);
}

std::string agentRunPermissionMode(std::string_view requested, std::string_view parent) {
  std::string parentMode = platform::TrimSpace(parent);
  // Filled in before the comparison, so a blank parent mode caps the child at "default" instead of
  // ranking as unknown and refusing every request.
  if (parentMode.empty()) parentMode = kModeDefault;
  std::string mode = platform::TrimSpace(requested);
  if (mode.empty()) return parentMode;
  // The model's input and agent definitions (project files among them) are
  // outside input: a child never runs in a mode more permissive than its
  // parent's.
  return permissionModeWithin(mode, parentMode) ? mode : parentMode;
}

std::string agentRunPermissionModeForRequest(std::string_view parentMode, const protocol::AgentRunRequest& request) {
  // The requested mode is not looked at for memory jobs, nor is the parent's, so a job started
  // from a bypassing session still runs in "default".
  if (isBackgroundMemoryQuerySource(request.QuerySource)) return std::string(kModeDefault);
  return agentRunPermissionMode(request.Mode, parentMode);
}

int64_t agentRunMaxTurns(int64_t requested, int64_t fallback) { return requested >= 1 ? requested : fallback; }

std::optional<jsonvalue::Object> receivedMessageRaw(const protocol::ReceivedMessage& message) {
  if (!message.Raw.empty()) return jsonvalue::CloneMapPreserveTypedSlices(message.Raw);
  // Encoding and reading back turns the typed message into plain JSON values. If either half fails
  // the result is nullopt, and the run's callback leaves that message out of the collected list.
  auto text = jsonvalue::Encode(jsonvalue::Value(message.ToMap()));
  if (!text) return std::nullopt;
  auto back = jsonvalue::DecodeStrict(*text);
  if (!back || !back->IsObject()) return std::nullopt;
  return back->AsObject();
}

std::string agentOutputMessageLine(const protocol::ReceivedMessage& message) {
  if (message.Type != protocol::kMessageAssistant) return {};
  const auto* assistant = message.Assistant();
  if (assistant == nullptr) return {};
  std::string line;
  for (const auto& block : assistant->Message.Content) {
    const auto* text = block.Get<protocol::TextBlock>();
    // Blocks of other kinds, such as tool uses, add nothing. A message made only of them gives ""
    // and so writes nothing to the output file.
    if (text == nullptr) continue;
    std::string t = platform::TrimSpace(text->Text);
    if (t.empty()) continue;
    if (!line.empty()) line += '\n';
    line += t;
  }
  return line;
}

void appendAgentOutputMessage(std::string_view path, const protocol::ReceivedMessage& message) {
  std::string line = agentOutputMessageLine(message);
  // Checked before the directory is created, so a run without an output file, or a message without
  // text, leaves the file system untouched.
  if (line.empty() || platform::IsBlank(path)) return;
  std::string file(path);
  (void)platform::MkdirAll(platform::Dir(file), filesystem::PrivateDirectoryMode());
  (void)platform::AppendLine(file, line + "\n", filesystem::PrivateFileMode());
}

// Counts blocks, not messages: an assistant message with three tool uses adds 3. It reads the raw
// object form, which is what the run collects.
int64_t countToolUseMessages(const std::vector<jsonvalue::Object>& objects) {
  int64_t count = 0;
  for (const auto& object : objects) {
    if (jsonvalue::StringValue(object.Get("type")) != protocol::kMessageAssistant) continue;
    jsonvalue::Object envelope = jsonvalue::MapValue(object.Get("message"));
    for (const auto& block : jsonvalue::SliceValue(envelope.Get("content"))) {
      if (jsonvalue::StringValue(jsonvalue::MapValue(block).Get("type")) == protocol::kBlockToolUse) ++count;
    }
  }
  return count;
}

std::vector<protocol::ReceivedMessage> bindAgentRunMessagesToSession(std::vector<protocol::ReceivedMessage> messages,
                                                                     std::string_view sessionID) {
  std::string id = platform::TrimSpace(sessionID);
  if (id.empty()) return messages;
  for (auto& m : messages) {
    m.SessionID = id;
    // A message without a raw object gets only the typed id; giving it a raw one here would make
    // it look complete to receivedMessageRaw, which prefers Raw.
    if (m.Raw.empty()) continue;
    jsonvalue::Object raw = jsonvalue::CloneMapPreserveTypedSlices(m.Raw);
    raw.Erase("sessionId");
    raw.Set("session_id", id);
    m.Raw = std::move(raw);
  }
  return messages;
}

// The fork context goes first because it is the older part of the conversation that the initial
// messages continue.
jsonvalue::List agentRunInitialMessages(const protocol::AgentRunRequest& request) {
  jsonvalue::List out = jsonvalue::List::New();
  for (const auto* list : {&request.ForkContextMessages, &request.InitialMessages}) {
    for (const auto& item : *list) out.Append(item);
  }
  return out;
}

protocol::AgentRunResult agentRunResult(const loop::QueryResult& result, std::string_view agentID,
                                        std::string_view transcriptPath, const std::vector<jsonvalue::Object>& collected) {
  protocol::AgentRunResult out;
  // An error outranks a stop, so a query that reports both is "failed".
  out.Status = result.IsError ? "failed" : result.Stopped ? "stopped" : "completed";
  out.Content.push_back(protocol::ResultContentBlock{.Text = result.Result, .Type = "text"});
  out.Output = result.Result;
  out.Result = result.Result;
  jsonvalue::List messages = jsonvalue::List::New(collected.size());
  for (const auto& object : collected) messages.Append(object);
  out.Messages = std::move(messages);
  out.Metadata = jsonvalue::Object{{"runner", "in_process"}, {"session_id", agentID}, {"transcript_path", transcriptPath}};
  out.TotalTokens = compact::TokenCountFromUsage(result.Usage);
  out.Usage = jsonvalue::CloneMapPreserveTypedSlices(result.Usage);
  // Taken from the collected messages and not from the query result, so it covers exactly what
  // out.Messages carries.
  out.TotalToolUseCount = countToolUseMessages(collected);
  return out;
}

}  // namespace quarn::client
