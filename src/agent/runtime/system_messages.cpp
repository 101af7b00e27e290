// The system init, status, session-state and files-persisted messages, the
// local message builders and the uuid every local message uses.

#include "agent/runtime/system_messages.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "agent/runtime/commands.h"
#include "agent/runtime/runtime.h"
#include "agent/runtime/system_messages_internal.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "platform/time/time.h"

namespace quarn::runtime {

using platform::TrimSpace;

// Builds a version 4 UUID from 16 random bytes. If no random bytes can be had, it returns
// "runtime-" and the clock's nanoseconds instead, so a caller must not rely on the UUID shape.
std::string randomRuntimeUUID() {
  std::array<uint8_t, 16> b{};
  if (!platform::RandomBytes(std::span<uint8_t>(b))) {
    return fmt::format("runtime-{}", platform::Now().UnixNano());
  }
  // The high half of byte 6 becomes the version and the top two bits of byte 8 the variant, the
  // other bits staying random: 0xff turns into 0x4f in byte 6 and into 0xbf in byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = platform::HexEncode(std::span<const uint8_t>(b));
  // The 16 bytes give 32 hex digits, cut into groups of 8, 4, 4, 4 and 12.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

std::string runtimeTimestamp() { return platform::FormatRFC3339Nano(platform::Now().UTC()); }

namespace {

// The fields that the local messages share. An empty subtype leaves the key out, as the user and
// assistant messages need. The ids are stored as given, so a caller that wants them trimmed does
// it first.
jsonvalue::Object header(std::string_view type, std::string_view subtype,
                         std::string_view sessionID, std::string_view uuid) {
  jsonvalue::Object o = jsonvalue::Object::New();
  o.Set("type", type);
  if (!subtype.empty()) o.Set("subtype", subtype);
  o.Set("session_id", sessionID);
  o.Set("uuid", uuid);
  return o;
}

jsonvalue::Object roleContent(std::string_view role, std::string_view content) {
  jsonvalue::Object m = jsonvalue::Object::New();
  m.Set("role", role);
  m.Set("content", content);
  return m;
}

// The base of both result messages. The durations are fixed at zero, since a local answer has no
// measured time to report.
jsonvalue::Object resultObject(std::string_view subtype, std::string_view sessionID,
                               std::string_view uuid, bool isError, int64_t numTurns) {
  jsonvalue::Object o = header("result", subtype, sessionID, uuid);
  o.Set("duration_ms", 0);
  o.Set("duration_api_ms", 0);
  o.Set("is_error", isError);
  o.Set("num_turns", numTurns);
  return o;
}

// A non-blank name list, trimmed, in order.
jsonvalue::List trimmedNames(const std::vector<std::string>& names) {
  jsonvalue::List out = jsonvalue::List::New(names.size());
  for (const std::string& name : names) {
    std::string trimmed = TrimSpace(name);
    // Blank names are dropped after trimming, so the list can be shorter than its input: " a ", ""
    // and "b" give "a" and "b". Duplicates stay.
    if (!trimmed.empty()) out.Append(std::move(trimmed));
  }
  return out;
}

}  // namespace

// Builds the message as a JSON object and sends it through the protocol decoder, as the other
// builders do, so it has the same form as a received one and a decoding error reaches the caller.
// The content is not trimmed.
platform::Result<protocol::ReceivedMessage> decodeLocalUserMessage(std::string_view sessionID,
                                                                   std::string_view uuid,
                                                                   std::string_view content,
                                                                   bool isMeta, bool isReplay) {
  jsonvalue::Object o = header("user", "", sessionID, uuid);
  o.Set("timestamp", runtimeTimestamp());
  o.Set("is_meta", isMeta);
  o.Set("is_replay", isReplay);
  o.Set("message", roleContent("user", content));
  return protocol::DecodeMessage(o);
}

// The output of a local command, at the fixed level "info". decodeLocalInformationalMessage
// differs in its subtype and in taking the level from the caller.
platform::Result<protocol::ReceivedMessage> decodeLocalSystemCommandMessage(
    std::string_view sessionID, std::string_view uuid, std::string_view content) {
  jsonvalue::Object o = header("system", protocol::kSystemLocalCommandOutput, sessionID, uuid);
  o.Set("timestamp", runtimeTimestamp());
  o.Set("content", content);
  o.Set("level", "info");
  return protocol::DecodeMessage(o);
}

platform::Result<protocol::ReceivedMessage> decodeLocalInformationalMessage(
    std::string_view sessionID, std::string_view uuid, std::string_view content,
    std::string_view level) {
  jsonvalue::Object o = header("system", protocol::kSystemInformational, sessionID, uuid);
  o.Set("timestamp", runtimeTimestamp());
  o.Set("content", content);
  o.Set("level", level);
  return protocol::DecodeMessage(o);
}

// Unlike the user and system messages built here, this one carries no timestamp.
platform::Result<protocol::ReceivedMessage> decodeLocalAssistantMessage(std::string_view sessionID,
                                                                        std::string_view uuid,
                                                                        std::string_view content) {
  jsonvalue::Object o = header("assistant", "", sessionID, uuid);
  o.Set("message", roleContent("assistant", content));
  return protocol::DecodeMessage(o);
}

// A local success counts as one turn; the error result below counts as none.
platform::Result<protocol::ReceivedMessage> decodeLocalResultMessage(std::string_view sessionID,
                                                                     std::string_view uuid,
                                                                     std::string_view result) {
  jsonvalue::Object o = resultObject("success", sessionID, uuid, false, 1);
  o.Set("result", result);
  return protocol::DecodeMessage(o);
}

platform::Result<protocol::ReceivedMessage> decodeLocalErrorResultMessage(
    std::string_view sessionID, std::string_view uuid, std::string_view error) {
  jsonvalue::Object o = resultObject("error_during_execution", sessionID, uuid, true, 0);
  jsonvalue::List errors = jsonvalue::List::New(1);
  // The trimmed error becomes the single entry of the errors list. The result key is still set, to
  // an empty string, so both kinds of result message have it.
  errors.Append(TrimSpace(error));
  o.Set("errors", std::move(errors));
  o.Set("result", "");
  return protocol::DecodeMessage(o);
}

// --- The session's system messages -------------------------------------------

std::string SystemMessages::statusSessionID(std::string_view sessionID) const {
  // A non-blank argument wins over the recorder's own id. With a blank argument and no recorder
  // the result is empty, and the message is built with an empty session id.
  std::string trimmed = TrimSpace(sessionID);
  if (!trimmed.empty() || !links_.Session) return trimmed;
  return TrimSpace(links_.Session->SessionID());
}

// Collects what the session offers into one init message: tools, MCP servers, commands, agents and
// skills. A missing tool runtime, registry, conversation or bootstrap state does not stop it; the
// fields concerned get null or a default.
std::optional<protocol::ReceivedMessage> SystemMessages::BuildSystemInitMessage(
    std::string_view sessionID, std::string_view permissionMode) const {
  // The requested mode is resolved first, and the resolved one is used both for the permission
  // context and for the permission_mode field. The tool list therefore matches the mode that the
  // message reports.
  std::string mode = links_.PermissionMode(permissionMode);
  executor::PermissionContext permissions = links_.PermissionContext(mode);
  ServerInfoResult info = links_.ServerInfo();
  const std::shared_ptr<bootstrap::State>& bootstrap = links_.Bootstrap;
  std::string cwd = bootstrap ? bootstrap->Snapshot().CWD : std::string();
  std::shared_ptr<context::State> conversation = links_.Conversation();
  // Without a conversation a default configuration stands in, so the model key is still present.
  provider::Config model = conversation ? conversation->Model() : provider::Config{};
  const std::shared_ptr<executor::Runtime>& tools = links_.Tools;

  jsonvalue::Object o = jsonvalue::Object::New();
  o.Set("type", "system");
  o.Set("subtype", protocol::kSystemInit);
  o.Set("session_id", TrimSpace(sessionID));
  // The prefix sets the uuid of an init message apart from the plain ones that the other messages
  // get.
  o.Set("uuid", std::string(kSystemInitUUIDPrefix) + randomRuntimeUUID());
  o.Set("cwd", TrimSpace(cwd));
  if (tools) {
    std::vector<std::string> names;
    // The pool is assembled under the permissions above, so the names can differ from one mode to
    // another.
    for (const tool::Definition& def : tools->catalog().AssemblePool(permissions)) names.push_back(def.Name);
    o.Set("tools", trimmedNames(names));
  } else {
    // Null says that there is no tool runtime, while an empty list says that there is one with no
    // tools to name. The skills below, and the MCP servers with their registry, follow the same
    // rule.
    o.Set("tools", nullptr);
  }
  if (const std::shared_ptr<mcpclient::Registry>& mcp = links_.Mcp) {
    auto snapshot = mcp->Snapshot();  // a map: byte order of names
    jsonvalue::List servers = jsonvalue::List::New(snapshot.size());
    for (const auto& [name, server] : snapshot) {
      if (platform::IsBlank(name)) continue;
      jsonvalue::Object entry = jsonvalue::Object::New();
      entry.Set("name", name);
      entry.Set("status", server.Status);
      servers.Append(std::move(entry));
    }
    o.Set("mcp_servers", std::move(servers));
  } else {
    o.Set("mcp_servers", nullptr);
  }
  o.Set("model", model.EffectiveModel());
  o.Set("permission_mode", mode);
  std::vector<std::string> commands;
  for (const protocol::SlashCommandInfo& command : info.Commands) {
    // Commands that an SDK client cannot dispatch are left out of the message, though the server
    // info lists them.
    if (!IsSDKDispatchableSlashCommand(command)) continue;
    std::string name = TrimSpace(command.Name);
    // Trimming comes first so that the slash is found at the front: " /compact " becomes
    // "compact". One slash at most is removed, and a lone "/" ends up empty and is dropped by
    // trimmedNames.
    if (name.starts_with('/')) name.erase(0, 1);
    commands.push_back(std::move(name));
  }
  o.Set("slash_commands", trimmedNames(commands));
  std::vector<std::string> agents;
  for (const protocol::AgentInfo& agent : info.Agents) agents.push_back(agent.Name);
  o.Set("agents", trimmedNames(agents));
  // The names of the skill listing the model is shown.
  if (tools) {
    std::vector<std::string> skills;
    for (const skill::ListingEntry& entry : tools->skills().SkillListingEntries()) skills.push_back(entry.Name);
    o.Set("skills", trimmedNames(skills));
  } else {
    o.Set("skills", nullptr);
  }
  // The key appears only when there are betas; an empty list is not sent as null or as an empty
  // array.
  if (!model.Betas.empty()) o.Set("betas", jsonvalue::Value::StringListOf(model.Betas));
  auto decoded = protocol::DecodeMessage(o);
  // A decoding failure gives no message and its error is dropped, whereas the other builders
  // return the error to their caller.
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Reports a change of permission mode, with the session id falling back to the recorder's when the
// argument is blank.
platform::Result<protocol::ReceivedMessage> SystemMessages::NewStatusMessage(
    std::string_view sessionID, std::string_view permissionMode) const {
  jsonvalue::Object o =
      header("system", protocol::kSystemStatus, statusSessionID(sessionID), randomRuntimeUUID());
  o.Set("timestamp", runtimeTimestamp());
  o.Set("status", "permission_mode_changed");
  std::string mode = TrimSpace(permissionMode);
  // A blank mode leaves the key out, but the status message is still built.
  if (!mode.empty()) o.Set("permission_mode", mode);
  return protocol::DecodeMessage(o);
}

platform::Result<protocol::ReceivedMessage> SystemMessages::NewSessionStateChangedMessage(
    std::string_view sessionID, std::string_view state) const {
  jsonvalue::Object o = header("system", protocol::kSystemSessionStateChanged,
                               statusSessionID(sessionID), randomRuntimeUUID());
  o.Set("timestamp", runtimeTimestamp());
  // The state is trimmed and passed on as it is: no set of allowed values is checked here, and a
  // blank one is sent as an empty string.
  o.Set("state", TrimSpace(state));
  return protocol::DecodeMessage(o);
}

platform::Result<protocol::ReceivedMessage> SystemMessages::NewFilesPersistedMessage(
    std::string_view sessionID, const std::vector<protocol::PersistedFile>& files,
    const std::vector<protocol::PersistedFileFailure>& failures) const {
  jsonvalue::Object o = header("system", protocol::kSystemFilesPersisted,
                               statusSessionID(sessionID), randomRuntimeUUID());
  // The time goes under processed_at here, where the other system messages with a time use
  // timestamp.
  o.Set("processed_at", runtimeTimestamp());
  jsonvalue::List encodedFiles = jsonvalue::List::New(files.size());
  for (const protocol::PersistedFile& file : files) {
    jsonvalue::Object entry = jsonvalue::Object::New();
    // The fields are trimmed but an entry is not dropped when they are blank, so both lists keep
    // the length and order of their input.
    entry.Set("filename", TrimSpace(file.Filename));
    entry.Set("file_id", TrimSpace(file.FileID));
    encodedFiles.Append(std::move(entry));
  }
  jsonvalue::List encodedFailures = jsonvalue::List::New(failures.size());
  for (const protocol::PersistedFileFailure& failure : failures) {
    jsonvalue::Object entry = jsonvalue::Object::New();
    entry.Set("filename", TrimSpace(failure.Filename));
    entry.Set("error", TrimSpace(failure.Error));
    encodedFailures.Append(std::move(entry));
  }
  // Both lists are set even when empty, so a reader finds an empty array and not a missing key
  // when nothing was persisted or nothing failed.
  o.Set("files", std::move(encodedFiles));
  o.Set("failed", std::move(encodedFailures));
  return protocol::DecodeMessage(o);
}

}  // namespace quarn::runtime
