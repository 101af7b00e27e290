/*
 * Merges a host's handshake request into the server's stored options and builds the JSON reply
 * describing the resulting session. Control enters at RuntimeServer::initialize, which applies the
 * request under mu_, releases the lock, gets the session going and then asks it for its
 * description. Decoding is lenient: hook entries or names that cannot be used are skipped rather
 * than reported, so errors come only from a repeated handshake or from the session. The agreed
 * capabilities are stored beside the options and read back under the same lock when the reply is
 * put together.
 */
#include "cmd/qrn/initialize.h"

#include <unistd.h>

#include <cmath>
#include <utility>

#include "cmd/qrn/agents.h"
#include "cmd/qrn/proxy.h"
#include "cmd/qrn/server.h"
#include "platform/text/text.h"
#include "protocol/lenient/readers.h"

namespace quarn::qrn {

using jsonvalue::Object;
using jsonvalue::Value;
using platform::Context;
using platform::Result;

// The table spells this name as a literal, so the build stops if the literal and the constant
// drift apart or the table is reordered around index 1.
static_assert(kProtocolCapabilities[1] == kCapabilityHookResponseAck);

// A value without usable names gives an empty set, which is not an error. Duplicates collapse, and
// the set sorts by name, so the reply order has to be restored from the table later.
std::set<std::string> negotiatedProtocolCapabilities(const Value& value) {
  std::set<std::string> out;
  for (const std::string& name : stringSlice({&value}).value_or(std::vector<std::string>{})) {
    for (std::string_view known : kProtocolCapabilities) {
      if (name == known) out.insert(name);
    }
  }
  return out;
}

// Zero gives 0 as well. For example, 1.5 becomes 1500000000, while 1e300 passes the finite check
// and only its product overflows.
int64_t timeoutSecondsToNanos(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  // The product may overflow to an infinity; the conversion clamps it.
  return platform::FloatToInt64(seconds * 1e9);
}

// Works through three levels: event, matcher object, callback id. An event whose value is not a
// list is skipped without affecting the others.
client::HookMatchers decodeHookMatchers(const Object& hooks, ControlHost& server) {
  client::HookMatchers out;
  for (const jsonvalue::Member& event : hooks.Members()) {
    if (!event.value.IsList()) continue;
    std::vector<hook::Matcher> matchers;
    for (const Value& item : event.value.Items()) {
      const Object entry = jsonvalue::FirstMapValue(item);
      if (entry.IsNull() || entry.empty()) continue;
      const auto ids = stringSlice({&entry.Get("hookCallbackIds")});
      // Both tests are needed: stringSlice can hand back an empty list as well as no list at all.
      if (!ids || ids->empty()) continue;
      hook::Matcher m;
      m.Pattern = jsonvalue::TrimmedStringValue(entry.Get("matcher"));
      m.Hooks.reserve(ids->size());
      for (const std::string& id : *ids) m.Hooks.push_back(makeHookCallback(server, id));
      m.Timeout = platform::Duration(timeoutSecondsToNanos(jsonvalue::FloatValueLenient(entry.Get("timeout"))));
      matchers.push_back(std::move(m));
    }
    // Assigning means that a repeated event key would replace the earlier matchers, not add to
    // them.
    if (!matchers.empty()) out.insert_or_assign(std::string(event.key), std::move(matchers));
  }
  return out;
}

// Keys follow two rules. For prompts and skill lists presence alone decides, so a blank value
// still replaces the stored one; for objects, flags and server names an empty or unreadable value
// leaves the stored option alone.
client::Options applyInitializeOptions(client::Options options, const Object& request, ControlHost& server) {
  auto text = [&](std::string_view key) { return jsonvalue::FirstNonEmptyTrimmedString(request.Get(key)); };
  auto present = [&](std::string_view key) { return request.Find(key) != nullptr; };
  // Folds missing, null and empty objects into the null Object, so that one IsPresent() test at
  // the caller covers all three.
  auto nonEmptyObject = [&](std::string_view key) {
    Object o = jsonvalue::FirstMapValue(request.Get(key));
    return o.IsNull() || o.empty() ? Object() : o;
  };

  if (present("systemPrompt")) options = options.WithSystemPrompt(text("systemPrompt"));
  // Either piece is enough to choose the two-part form, and "appendSystemPrompt" is then ignored
  // even if it was sent.
  if (present("appendSystemPromptStatic") || present("appendSystemPromptDynamic")) {
    options = options.WithAppendSystemPromptParts(text("appendSystemPromptStatic"), text("appendSystemPromptDynamic"));
  } else if (present("appendSystemPrompt")) {
    options = options.WithAppendSystemPrompt(text("appendSystemPrompt"));
  }
  if (auto v = lenient::HostFlag({&request.Get("excludeDynamicSections")})) options = options.WithExcludeDynamicSections(*v);
  if (auto v = lenient::HostFlag({&request.Get("agentProgressSummaries")})) options = options.WithAgentProgressSummaries(*v);
  if (Object schema = nonEmptyObject("jsonSchema"); schema.IsPresent()) options = options.WithOutputFormat(schema);
  // A present but empty or null list turns every skill off.
  const std::vector<std::string> noNames;
  if (present("skills")) options = options.WithSkills(stringSlice({&request.Get("skills")}).value_or(noNames));
  if (present("disabledSkills")) {
    options = options.WithDisabledSkills(stringSlice({&request.Get("disabledSkills")}).value_or(noNames));
  }
  if (Object agents = nonEmptyObject("agents"); agents.IsPresent()) {
    options = options.WithAgents(decodeAgentDefinitions(Value(agents)));
  }
  if (Object hooks = nonEmptyObject("hooks"); hooks.IsPresent()) {
    options = options.WithHooks(decodeHookMatchers(hooks, server));
  }
  // Unlike the skill lists, an empty list here changes nothing.
  if (auto names = stringSlice({&request.Get("sdkMcpServers")}); names && !names->empty()) {
    client::SDKMCPServers servers;
    for (const std::string& name : *names) {
      // The check comes first so that a name listed twice gets a single proxy; emplace alone would
      // build a second one just to discard it.
      if (!servers.contains(name)) servers.emplace(name, newSDKMCPProxy(server, name));
    }
    options = options.WithSDKMCPServers(servers);
  }

  // Permission questions go to the host only in this mode; otherwise the stored handler stays. The
  // three handlers below are installed regardless of what the request holds.
  if (options.Runtime.PermissionPromptToolName == "stdio") {
    options = options.WithPermissionHandler(makePermissionHandler(server));
  }
  options = options.WithElicitationHandler(makeElicitationHandler(server));
  options = options.WithUserDialogHandler(makeUserDialogHandler(server));
  return options.WithOAuthTokenHandler(makeOAuthTokenHandler(server));
}

namespace {

// Blank candidates count as empty, and the winner is returned trimmed.
std::string firstNonEmptyText(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    if (std::string t = platform::TrimSpace(c); !t.empty()) return t;
  }
  return std::string();
}

// Leaves the key out altogether, so the host sees a missing key rather than an empty text.
void setIfNotEmpty(Object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o.Set(key, Value(value));
}

}  // namespace

// Each field falls back through the model's other names. A model with only the ID "m-1" is sent
// with "m-1" as value, display name and description.
jsonvalue::List encodeModels(const std::vector<client::ModelInfo>& models) {
  jsonvalue::List out = jsonvalue::List::New(models.size());
  for (const client::ModelInfo& m : models) {
    out.Append(Value(Object{
        {"value", Value(firstNonEmptyText({m.ID, m.Name}))},
        {"displayName", Value(firstNonEmptyText({m.DisplayName, m.Name, m.ID}))},
        {"description", Value(firstNonEmptyText({m.Vendor, m.DisplayName, m.Name, m.ID}))},
    }));
  }
  return out;
}

// The first four keys are sent even when their values are empty; the later ones appear only when
// there is something to report.
Object encodeInitializationResult(const client::InitializationResult& r) {
  Object out{
      {"session_id", Value(r.SessionID)},
      {"cwd", Value(r.CWD)},
      {"model", Value(r.Model)},
      {"pid", Value(static_cast<long long>(::getpid()))},
  };
  if (!r.Commands.empty()) {
    jsonvalue::List commands = jsonvalue::List::New(r.Commands.size());
    for (const client::SlashCommand& c : r.Commands) {
      commands.Append(Value(Object{{"name", Value(c.Name)},
                                   {"description", Value(c.Description)},
                                   {"argumentHint", Value(c.ArgumentHint)}}));
    }
    out.Set("commands", Value(std::move(commands)));
  }
  if (!r.Agents.empty()) {
    jsonvalue::List agents = jsonvalue::List::New(r.Agents.size());
    for (const client::AgentInfo& a : r.Agents) {
      Object agent{{"name", Value(a.Name)}, {"description", Value(a.Description)}};
      setIfNotEmpty(agent, "model", a.Model);
      agents.Append(Value(std::move(agent)));
    }
    out.Set("agents", Value(std::move(agents)));
  }
  if (!r.Models.empty()) out.Set("models", Value(encodeModels(r.Models)));
  if (r.Account) {
    // New() gives an empty object where a default Object would be null, so an account with no
    // filled field is still sent as an object.
    Object account = Object::New();
    setIfNotEmpty(account, "apiProvider", r.Account->APIProvider);
    setIfNotEmpty(account, "apiKeySource", r.Account->APIKeySource);
    setIfNotEmpty(account, "organization", r.Account->Organization);
    setIfNotEmpty(account, "tokenSource", r.Account->TokenSource);
    out.Set("account", Value(std::move(account)));
  }
  setIfNotEmpty(out, "output_style", r.OutputStyle);
  if (!r.AvailableOutputStyles.empty()) {
    out.Set("available_output_styles", Value::StringListOf(r.AvailableOutputStyles));
  }
  setIfNotEmpty(out, "fast_mode_state", r.FastModeState);
  setIfNotEmpty(out, "current_permission_mode", r.PermissionMode);
  return out;
}

// ---------------------------------------------------------------------------
// The server's side of the handshake.

Result<Object> RuntimeServer::initialize(const Context& ctx, const Object& request) {
  std::set<std::string> caps = negotiatedProtocolCapabilities(request.Get("protocol_capabilities"));
  {
    // One hold: nobody sees the merged options while initialized_ is still
    // false. The callback factories only build closures.
    std::lock_guard lock(mu_);
    // Tested before anything is changed, so a second handshake leaves the options and capabilities
    // of the first intact.
    if (initialized_) return platform::Fail(std::string(kErrAlreadyInitialized));
    options_ = applyInitializeOptions(options_, request, *this);
    protocolCapabilities_.clear();
    protocolCapabilities_.insert(caps.begin(), caps.end());
    // Set before the session is tried, and not taken back here when that fails.
    initialized_ = true;
  }
  // Has to follow the locked block: building the reply takes mu_ again in
  // protocolCapabilityNames().
  if (auto r = ensureSession(ctx); !r) return platform::Fail(r.error());
  return initializationResult(ctx);
}

// The callback only moves the description out; encoding happens after withSession has returned. A
// failure inside the callback comes back through r.
Result<Object> RuntimeServer::initializationResult(const Context& ctx) {
  client::InitializationResult result;
  auto r = withSession(ctx, [&](client::Session& s) -> Result<void> {
    auto got = s.Control().InitializationResult(ctx);
    if (!got) return platform::Fail(got.error());
    result = std::move(*got);
    return {};
  });
  if (!r) return platform::Fail(r.error());
  Object body = encodeInitializationResult(result);
  // With nothing agreed, the key is omitted instead of being sent as an empty list.
  if (std::vector<std::string> names = protocolCapabilityNames(); !names.empty()) {
    body.Set("protocol_capabilities", Value::StringListOf(std::move(names)));
  }
  return body;
}

// Walks the table, not the stored set, to keep the table's order: a host that asked for
// "auto_review_v1 subagent_control_v1" gets the subagent name first.
std::vector<std::string> RuntimeServer::protocolCapabilityNames() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (std::string_view name : kProtocolCapabilities) {
    if (protocolCapabilities_.contains(name)) out.emplace_back(name);
  }
  return out;
}

}  // namespace quarn::qrn
