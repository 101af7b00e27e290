/*
 * Builds what the model sees of the Agent tool: its description text, its input schema and the
 * list of agent types with their tools. promptForDefinitions puts the text together from the fixed
 * pieces below, and formattedAgentLines with toolsDescription supplies the list. Two environment
 * switches shape the result: one moves the list out to reminder messages, the other removes
 * background runs from both the schema and the notes. The switches are read anew on each call and
 * nothing is cached, so text and schema built at different times can differ if the process
 * environment changes in between.
 */
#include "tool/builtin/agent/definition.h"

#include <algorithm>
#include <set>

#include "platform/env/env.h"
#include "platform/text/text.h"
#include "tool/builtin/agent/internal.h"
#include "tool/schema.h"

namespace quarn::agenttool {

namespace {

// The pieces carry no line break at either end; promptForDefinitions adds the breaks between them,
// so a new piece should follow suit or the spacing will shift.
constexpr std::string_view kOpening =
    "Launch a new agent to handle complex, multi-step tasks autonomously.\n\n"
    "The Agent tool launches specialized agents (subprocesses) that work on complex tasks on their own. "
    "Each agent type has its own capabilities and the tools it may use.";

constexpr std::string_view kListInMessages =
    "Available agent types are listed in <system-reminder> messages in the conversation.";
constexpr std::string_view kListHeading = "Available agent types and the tools they have access to:";
constexpr std::string_view kNoAgentTypes = "No agent types are currently enabled.";
constexpr std::string_view kTypeRequired =
    "When using the Agent tool, the subagent_type parameter is required and must name one of the enabled agent "
    "types.";

// The last bullet refers to the descriptions "above", so this piece has to come after the agent
// list.
constexpr std::string_view kWhenNotToUse =
    "When NOT to use the Agent tool:\n"
    "- To read a specific file path, use the Read tool instead, to find the match more quickly\n"
    "- To locate files by a pattern, use the Bash tool with `rg --files --glob '<pattern>'`\n"
    "- To find a specific class definition, use the Bash tool with `rg -n 'class Foo'`\n"
    "- To search code within a specific file or a set of two or three files, use the Read tool\n"
    "- For tasks that have nothing to do with the agent descriptions above";

constexpr std::string_view kNoteDescription =
    "- Always include a short description (3-5 words) summarizing what the agent will do";
constexpr std::string_view kNoteConcurrent =
    "- Launch multiple agents concurrently whenever possible, to maximize performance; to do that, use a single "
    "message with several tool uses";
// Describes the run_in_background parameter, so it must appear under the same condition as that
// property in InputSchema; otherwise the model would read about a parameter it is not offered.
constexpr std::string_view kNoteBackground =
    "- You can run agents in the background with the run_in_background parameter. When an agent runs in the "
    "background you are notified automatically when it completes; do not sleep, poll or check on its progress. "
    "Run an agent in the foreground when you need its results before you can go on; run it in the background "
    "when you have independent work to do meanwhile.";
// `name` and `cwd` here are properties of InputSchema; renaming one there means changing this text
// too.
constexpr std::string_view kNotesRest =
    "- When the agent is done, it returns a single message back to you. The result is not visible to the user: "
    "send the user a short summary of it yourself.\n"
    "- To continue a spawned agent, use the SendMessage tool with the agent's ID or name as `to`; the agent keeps "
    "its whole context. Each Agent call starts afresh, so give it a complete task description.\n"
    "- The `name` parameter makes the agent addressable through SendMessage while it runs; `cwd` runs it in "
    "another absolute directory.\n"
    "- The agent's outputs should generally be trusted.\n"
    "- Tell the agent clearly whether it is expected to write code (with Write and the editing tools) or only to "
    "research (search, read files, fetch pages), since it does not know the user's intent.\n"
    "- If an agent description says it should be used proactively, use it without being asked.\n"
    "- If the user asks for agents \"in parallel\", launch them as several Agent tool uses in a single message.";

// The two agents in this example are illustrations and need not be among the session's agent
// types.
constexpr std::string_view kWritingThePrompt =
    "## Writing the prompt\n\n"
    "Brief the agent like a capable colleague who has seen nothing of this conversation. Say what you want done "
    "and why, what you have already learned or ruled out, and give enough context for it to make judgment calls. "
    "If you need a short answer, say so. For a lookup, give the exact command; for an investigation, give the "
    "questions to answer.\n\n"
    "Terse, command-style prompts give shallow, generic work. Never delegate understanding: read the agent's "
    "findings and decide yourself.\n\n"
    "Example usage:\n\n"
    "<example_agent_descriptions>\n"
    "\"test-runner\": use this agent after you are done writing code, to run the tests\n"
    "\"greeting-responder\": use this agent to answer user greetings with a friendly joke\n"
    "</example_agent_descriptions>\n\n"
    "<example>\n"
    "user: \"Please write a function that checks if a number is prime\"\n"
    "assistant: I will write the function with the Write tool, then launch the test-runner agent with the "
    "Agent tool to run the tests.\n"
    "</example>\n\n"
    "<example>\n"
    "user: \"Hello\"\n"
    "assistant: I will use the Agent tool to launch the greeting-responder agent.\n"
    "</example>";

std::vector<std::string> trimNonEmpty(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    std::string trimmed = platform::TrimSpace(name);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

// The separator is added once |out| has text, so an empty name at the front would add none. The
// lists passed here hold no empty entries.
std::string joinNames(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

// Three outcomes: a pointer to the reminder messages, a statement that no type is enabled, or the
// heading with one line per type. The switch is tested first, so with it on the definitions are
// not looked at.
std::string agentListSection(const agent::Definitions& definitions, const env::Map& environment) {
  if (ShouldInjectAgentListInMessages(environment)) return std::string(kListInMessages);
  std::vector<std::string> lines = formattedAgentLines(definitions);
  if (lines.empty()) return std::string(kNoAgentTypes);
  return std::string(kListHeading) + "\n" + joinNames(lines, "\n");
}

}  // namespace

bool BackgroundTasksDisabled() { return env::Truthy(platform::GetenvOr(kDisableBackgroundTasksEnv, "")); }

bool ShouldInjectAgentListInMessages(const env::Map& environment) {
  constexpr std::string_view kName = "QUARN_AGENT_LIST_IN_MESSAGES";
  std::optional<std::string> value;
  // An entry in |environment| settles the matter even when it is blank or false; the process
  // environment is asked only when the key is absent. A session value of "false" therefore
  // overrides a process value of "true".
  if (auto it = environment.find(kName); it != environment.end()) {
    value = it->second;
  } else {
    value = platform::Getenv(kName);
  }
  return value && !env::DefinedFalsy(*value, true);
}

// The description, prompt and agent type are required. The remaining properties may be left out,
// and "model" is limited to the three sizes of its enum.
tool::JSONSchema InputSchema() {
  tool::Props props = {
      {"description", {.Description = "A short (3-5 word) description of the task", .Type = "string"}},
      {"prompt", {.Description = "The task for the agent to perform", .Type = "string"}},
      {"subagent_type", {.Description = "The type of specialized agent to use for this task", .Type = "string"}},
      {"model",
       {.Description = "Optional model size for this agent: small, medium or large. The runtime resolves it to a "
                       "configured provider model before the agent runs.",
        .Type = "string",
        .Enum = tool::Enum({"small", "medium", "large"})}},
      {"name",
       {.Description = "Name for the spawned agent. It makes the agent addressable through SendMessage with this "
                       "name as `to` while it runs.",
        .Type = "string"}},
      {"cwd",
       {.Description = "Absolute path to run the agent in. It overrides the working directory for every file-system "
                       "and shell operation of that agent.",
        .Type = "string"}},
  };
  // Has to run before ObjectSchema is built from |props|. With background tasks switched off the
  // property is missing altogether, not merely ignored.
  if (!BackgroundTasksDisabled()) {
    props.push_back({"run_in_background",
                     {.Description = "Set to true to run this agent in the background. You will be notified when "
                                     "it completes.",
                      .Type = "boolean"}});
  }
  return tool::ObjectSchema(props, {"description", "prompt", "subagent_type"});
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = std::string(kToolName);
  d.Source = std::string(tool::kSourceBuiltin);
  // No definitions and no session environment are given here, so this text says that no agent
  // types are enabled, unless the process environment moves the list to messages. A description
  // with the real types takes another call of promptForDefinitions.
  d.Description = promptForDefinitions({}, false, std::nullopt);
  // The function itself is stored, not its result, so the schema follows the background switch at
  // the time it is asked for.
  d.ModelInputSchema = InputSchema;
  d.ConcurrencySafe = true;
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationSearchHint, "delegate work to a subagent");
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  return d;
}

// An empty allow list means no restriction. Tools "Read, Bash, Write" with "Write" denied gives
// "Read, Bash"; no tools listed and "Bash" denied gives "All tools except Bash"; "Read" both
// allowed and denied gives "None". Names are compared exactly after trimming, so "read" does not
// cancel "Read".
std::string toolsDescription(const agent::Definition& definition) {
  std::vector<std::string> allowed = trimNonEmpty(definition.Tools);
  std::vector<std::string> denied = trimNonEmpty(definition.DisallowedTools);
  if (allowed.empty()) return denied.empty() ? "All tools" : "All tools except " + joinNames(denied, ", ");
  if (denied.empty()) return joinNames(allowed, ", ");
  std::set<std::string, std::less<>> deniedSet(denied.begin(), denied.end());
  // Erasing in place keeps the allowed names in the order of the definition; the set serves only
  // for lookup.
  std::erase_if(allowed, [&](const std::string& name) { return deniedSet.contains(name); });
  return allowed.empty() ? "None" : joinNames(allowed, ", ");
}

std::vector<std::string> formattedAgentLines(const agent::Definitions& definitions) {
  // The map is ordered by type already.
  std::vector<std::string> lines;
  for (const auto& [type, definition] : definitions) {
    // A blank type is left out, since the model could not name it in subagent_type.
    if (platform::IsBlank(type)) continue;
    std::string description = platform::TrimSpace(definition.Description);
    if (description.empty()) description = "No description provided";
    // A type "reviewer" with neither description nor tool lists reads "- reviewer: No description
    // provided (Tools: All tools)".
    lines.push_back("- " + type + ": " + description + " (Tools: " + toolsDescription(definition) + ")");
  }
  return lines;
}

std::string promptForDefinitions(const agent::Definitions& definitions, bool shortForm,
                                 const std::optional<env::Map>& environment) {
  // |vars| is a reference, so the fallback map must outlive this statement; a static one also
  // saves building an empty map on each call.
  static const env::Map kNoEnvironment;
  const env::Map& vars = environment ? *environment : kNoEnvironment;
  std::string out(kOpening);
  // The same |vars| decides here and at the concurrency note below, so the two agree on where the
  // list is shown.
  out += "\n\n" + agentListSection(definitions, vars);
  out += "\n\n";
  out += kTypeRequired;
  // The short form still states that subagent_type is required, but has no usage notes, no advice
  // against use and no examples.
  if (shortForm) return out;
  out += "\n\n";
  out += kWhenNotToUse;
  out += "\n\nUsage notes:\n";
  out += kNoteDescription;
  // When the list travels in messages, the note on launching agents concurrently is left out of
  // this text.
  if (!ShouldInjectAgentListInMessages(vars)) {
    out += "\n";
    out += kNoteConcurrent;
  }
  // This switch comes from the process environment alone; a value in |environment| has no effect
  // on it.
  if (!BackgroundTasksDisabled()) {
    out += "\n";
    out += kNoteBackground;
  }
  out += "\n";
  out += kNotesRest;
  out += "\n\n";
  out += kWritingThePrompt;
  return out;
}

}  // namespace quarn::agenttool
