/*
 * Holds the built-in skills as constant text and gathers them into one table. Each skill has a
 * description and a Markdown body, and the table joins these with its hint, tools and flags.
 * bundledSkills copies each entry into a LocalSkill record, and the bodies are written for the
 * placeholder passes of substituteArguments. Each body has one "$ARGUMENTS" and no other dollar
 * sign; a literal "$1" added to a body would be taken for an argument index.
 */
#include "skill/bundled/definitions.h"

namespace quarn::bundled {

namespace {

// Adjacent literals are joined with nothing between them, so each line but the last must end in
// its own space or two words run together. The split between this skill and the Config tool is
// stated here and again in the body; change both together.
constexpr const char* kUpdateConfigDescription =
    "Configure Quarn through settings.json. Automated behaviours (\"from now on when\", \"each time\", "
    "\"whenever\", \"before/after\") need hooks, because memory cannot trigger actions. Also for permissions, "
    "environment variables, troubleshooting hooks and any change to settings.json or settings.local.json. "
    "Model, auto-memory, auto-compact and permission mode belong to the Config tool; the host's own "
    "preferences (theme, editor bindings, notifications) are not changed by qrn.";

// The "md" delimiter is needed: the body contains a closing parenthesis followed by a quote, as in
// "Bash(npm test)", which would end a plain raw string early. The load order given here (user,
// project, local, with later files overriding) is the one gateSettings follows for the auto-memory
// switch, so a change to the paths or their order there has to be made in this text too.
constexpr const char* kUpdateConfigBody = R"md(# Update Config

The request: $ARGUMENTS

## When a hook is required
Anything that must happen automatically ("from now on when ...", "each time ...", "whenever ...", "before/after ...") is a hook: memory and instructions cannot start an action. Common events: PreToolUse and PostToolUse (around a tool call, filtered by a tool-name matcher), UserPromptSubmit (before a prompt reaches the model), Stop (when the turn ends), SessionStart and SessionEnd, PreCompact, Notification.

## The settings files
- `~/.quarn/settings.json`: global, for every project of this user.
- `.quarn/settings.json`: the project's, committed with the repository.
- `.quarn/settings.local.json`: the project's, personal, ignored by git.
They load in the order user, project, local; a later file overrides an earlier one.

## Rules
1. Read the target file first; if it does not exist, start from `{}`.
2. Merge the change into what is there; never replace the file or drop fields you do not know.
3. When it is unclear which file or which values are meant, ask with AskUserQuestion.
4. Write valid JSON and check it after writing.

## Use the Config tool instead for
The model, auto-memory, auto-compact and the permission mode.

## Examples
- Permissions: `{"permissions": {"allow": ["Bash(npm test)"], "deny": ["Read(./.env)"], "ask": ["Bash(git push:*)"]}}`
- Environment: `{"env": {"NODE_ENV": "development"}}`
- Model: `{"model": "<model id>"}`
- MCP servers: `{"mcpServers": {"docs": {"type": "http", "url": "https://example.com/mcp"}}}`
Permission rules read `Tool` or `Tool(content)`: `Bash(npm run:*)` covers a command prefix, `Read(src/**)` a path pattern, `WebFetch(domain:example.com)` a domain.

## Hook configuration
```json
{"hooks": {"PostToolUse": [{"matcher": "Edit|Write", "hooks": [{"type": "command", "command": "npm run lint", "timeout": 60}]}]}}
```
Hook types: "command" (a shell command), "http" (a POST to a URL the user settings allow), "prompt" and "agent". A command hook receives the event as JSON on standard input (session_id, cwd, hook_event_name, and per event tool_name, tool_input, tool_response or prompt). It may answer with exit code 0 (go on), 2 (block; standard error is the reason) or JSON on standard output such as `{"decision": "block", "reason": "..."}`, `{"continue": false, "stopReason": "..."}` or `{"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": "deny"}}`.

## Building and proving a hook
1. Name the event and the matcher the behaviour needs.
2. Write the command and run it by hand with a sample JSON payload on standard input.
3. Check its exit code and output for the allow and the block case.
4. Read the target settings file.
5. Merge the hook entry into it.
6. Validate the JSON.
7. Trigger the event once (run the matching tool, send a prompt) and confirm the hook ran.
8. Tell the user what was added, where, and how to remove it.

## Example workflows
- "Format files after every edit": PostToolUse, matcher "Edit|Write", the project's formatter.
- "Never let me push to main": PreToolUse, matcher "Bash", a command that exits 2 for `git push` to main.
- "Let npm test run without asking": an allow rule `Bash(npm test)` in the project's local settings.

## Common errors and troubleshooting
- Invalid JSON (a trailing comma) makes the whole file ignored: validate after every change.
- A matcher is a tool-name pattern; it is case-sensitive.
- A hook that does not fire: check the event name, the matcher, the file that holds it and that the command is executable.
- A hook that blocks everything: run it by hand with the payload and read its standard error.
)md";

// Kept apart from the entry's WhenToUse, which narrows the skill to an explicit request; the entry
// also sets DisableModelInvocation, so the two agree.
constexpr const char* kDebugDescription =
    "Turn on debug logging for this session and help diagnose problems with it.";

// The line after the placeholder covers a call without arguments: "$ARGUMENTS" then becomes an
// empty string, the issue line ends after its colon, and the model still has a task. The three
// settings paths repeat those in the update-config body and must stay in step with them. The steps
// go from symptom to cause, with the comparison against settings and recent changes after the
// first fitting error is found, so that it has something to be checked against.
constexpr const char* kDebugBody = R"md(# Debug Skill

The issue: $ARGUMENTS
Without a description, summarise the errors and anomalies that the logs show.

## Where to look
- The configuration directory's logs (`~/.quarn/` and its debug output).
- The project's runtime artefacts under `.quarn/` (tool results, task output, sandbox violations).
- The host's SDK output: the JSON lines qrn wrote and the standard error it printed.

## What to inspect
- The tail of the log first, then error and warning lines and stack traces.
- Failed tool calls and permission denials.
- Provider errors (rate limits, authentication, overloaded, context overflow) and hook errors.
- The session's lifecycle: start, resume, compaction, end.
- The three settings files (`~/.quarn/settings.json`, `.quarn/settings.json`, `.quarn/settings.local.json`).
- Recent changes of the repository (`git log`, `git status`).

## Steps
1. Restate the problem in one sentence.
2. Read the newest log lines and find the first error that fits it.
3. Follow that error back to its cause: a setting, a hook, a tool input, the provider.
4. Compare with the settings files and the recent repository changes.
5. Try the smallest check that confirms or rules out the cause.
6. Report concrete fixes, or the evidence that is still needed to find one.
)md";

// Tells the reader to call it at the end of the process, because the body works from the
// conversation so far and has nothing to capture before that.
constexpr const char* kSkillifyDescription =
    "Capture this session's repeatable process as a skill. Call it at the end of the process you want to "
    "capture, optionally with a description of it.";

// The order of the steps matters: the interview settles the name, the save location and whether
// the skill is forked, which the front matter and the path of step 3 and 4 depend on, and approval
// comes before anything is saved. "<name>" and "<arguments>" are plain text for the model; without
// a dollar sign the substitution passes leave them as they are.
constexpr const char* kSkillifyBody = R"md(# Skillify

The process to capture: $ARGUMENTS

## Step 1: analyse the session
Go through the conversation: what was the goal, which steps worked, which tools and commands were used, what the user corrected, and which inputs change from one run to the next.

## Step 2: interview the user
Use AskUserQuestion for every question, in at most four rounds:
1. The skill's name and one-line description.
2. The high-level steps, the arguments it takes, whether it runs inline or forked (context "fork"), and where to save it: `.agents/skills/<name>/SKILL.md` in the repository, or `~/.agents/skills/<name>/SKILL.md` for the user alone.
3. The details of each step: commands, checks, what success looks like.
4. When the skill should be used: the phrases and situations that trigger it.

## Step 3: write the SKILL.md
Front matter with "name", "description", "allowed-tools", "when_to_use", "argument-hint", "arguments" and "context" (only when forked). The body: the inputs, the goal, then the steps, each with its success criteria.

## Step 4: confirm and save
Show the whole file for approval before saving it. After saving, tell the user where it is and how to invoke it as a slash command (`/<name> <arguments>`).
)md";

// This skill is offered only while autoMemoryEnabled returns true, since what it reviews is the
// runtime-managed memory.
constexpr const char* kRememberDescription =
    "Review the agent's runtime-managed memory, propose promotions to AGENTS.md or AGENTS.local.md, and find "
    "outdated, conflicting and duplicate entries across the memory layers.";

// The body names no memory path of its own but points to the auto-memory section of the system
// prompt, so a changed memory location needs no edit here. It forbids searching elsewhere, which
// keeps the review to the announced files. The report is a proposal: the closing line holds back
// every move and removal until the user agrees, and the "Ambiguous" group takes the entries that
// the classification cannot settle.
constexpr const char* kRememberBody = R"md(# Memory Review

Extra context from the user: $ARGUMENTS

Use exactly the memory paths that the auto-memory section of the system prompt announces; never search for memory anywhere else.

## Steps
1. Gather the layers: the project's `AGENTS.md`, the personal `AGENTS.local.md`, and the runtime-managed memory (its entry file and topic files).
2. Classify each memory entry: a project instruction (belongs in `AGENTS.md`), a personal instruction (belongs in `AGENTS.local.md`), or one that stays in memory.
3. Find duplicates across the layers, outdated entries (facts the repository no longer bears out) and conflicts (entries that contradict each other).
4. Present a report grouped into:
   - Promotions: entries to move, with their target file.
   - Cleanup: duplicates and outdated entries to remove or merge.
   - Ambiguous: entries that need the user's decision.
   - No action: entries that are fine where they are.

Change nothing without the user's approval.
)md";

// Speaks of sessions on this machine because the body's checks read the local process table and
// logs.
constexpr const char* kStuckDescription =
    "Investigate frozen, stuck or slow sessions of this program on this machine and report what is wrong.";

// Two samples tell a lasting load from a short burst. ps prints the resident size in units of 1024
// bytes, so the 4 GB mark is about 4194304 in the rss column. The grep pattern must follow any
// renaming of the program, or its processes drop out of the list. "/proc/<pid>/stack" exists on
// Linux only, and that step is optional. The last line keeps the skill to diagnosis: a suspect may
// be a session that is still doing the user's work.
constexpr const char* kStuckBody = R"md(# Stuck Session Diagnosis

The process id or symptom: $ARGUMENTS

## Signs of trouble
- CPU at 90% or more in two samples taken 1 to 2 seconds apart.
- Process state D (uninterruptible wait), T (stopped) or Z (zombie).
- A resident size of 4 GB or more.
- Child processes (shells, hooks, MCP servers) that hang.

## Steps
1. List the processes, filtered by the product and program names (`ps -eo pid,ppid,stat,pcpu,rss,etime,args | grep -Ei 'quarn|qrn'`).
2. List each suspect's child processes (`ps --ppid <pid>`).
3. Take a second sample 1 to 2 seconds later and compare CPU and state.
4. Read the session's logs for the time the trouble began.
5. Optionally sample a stack (`cat /proc/<pid>/stack`, or a debugger's backtrace when one is installed).

## The report
For each suspect: its pid, state, CPU, memory, age and command line, its children, what the logs say, and the likely cause with a suggested next step.

Never kill or signal any process; leave that to the user.
)md";

}  // namespace

// Gives every caller the same table by const reference, so callers that need to alter an entry
// must copy it, as bundledSkills does.
const std::vector<Definition>& Definitions() {
  // Built on the first call, and C++ guarantees that concurrent first calls initialise it once.
  // Designated initialisers must follow the order in which Definition declares its fields, and a
  // field left out takes its default there: "remember" has no argument hint, and "update-config"
  // and "stuck" do not set EnabledByDefault. The name "remember" is compared in
  // bundledSkillEnabled, so renaming the entry here alone would detach it from the auto-memory
  // gate.
  static const std::vector<Definition> definitions = {
      {.Name = "update-config",
       .Description = kUpdateConfigDescription,
       .ArgumentHint = "[setting change]",
       .AllowedTools = {"Read"},
       .Content = kUpdateConfigBody},
      {.Name = "debug",
       .Description = kDebugDescription,
       .ArgumentHint = "[issue description]",
       .AllowedTools = {"Read", "Bash(rg:*)"},
       .Content = kDebugBody,
       .DisableModelInvocation = true,
       .EnabledByDefault = true,
       .WhenToUse = "Only when the user explicitly asks to debug the current SDK or CLI session."},
      {.Name = "skillify",
       .Description = kSkillifyDescription,
       .ArgumentHint = "[description of the process you want to capture]",
       .AllowedTools = {"Read", "Write", "Edit", "AskUserQuestion", "Bash(mkdir:*)", "Bash(rg:*)"},
       .Content = kSkillifyBody,
       .DisableModelInvocation = true,
       .EnabledByDefault = true,
       .WhenToUse = "When the user wants to capture a repeatable process as a skill."},
      {.Name = "remember",
       .Description = kRememberDescription,
       .AllowedTools = {"Read", "Bash(rg:*)"},
       .Content = kRememberBody,
       .EnabledByDefault = true,
       .WhenToUse = "When the user wants to review, organise or promote the agent's auto-memory entries, or clean "
                    "up outdated or conflicting entries across AGENTS.md, AGENTS.local.md and the runtime-managed "
                    "memory."},
      {.Name = "stuck",
       .Description = kStuckDescription,
       .ArgumentHint = "[pid or symptom]",
       .AllowedTools = {"Bash", "Read"},
       .Content = kStuckBody},
  };
  // The reference stays valid until static objects are destroyed at program exit.
  return definitions;
}

}  // namespace quarn::bundled
