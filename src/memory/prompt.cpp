// The auto-memory section of the system prompt.

#include <initializer_list>
#include <utility>

#include "memory/store.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace quarn::memory {

namespace {

// Compared without regard to case and after trimming, so " Daily_Log " selects this mode too.
constexpr std::string_view kDailyLogMode = "daily_log";

// The double-brace names that BuildAutoPrompt passes must match this text letter for letter, since
// an unmatched one reaches the model as written. The front matter template relies on exactly that:
// `{{memory name}}` and its neighbours have no pair, so they stay in the prompt as blanks for the
// model to fill in.
constexpr std::string_view kTopicFilePrompt = R"(# auto memory

You have a persistent memory directory at `{{memoryDir}}`. Topic files from it that are relevant to a conversation are recalled for you on demand. The directory already exists: write to it directly, without creating it or checking that it is there.

## Types of memory

- `user`: stable facts about the user: their role, ongoing goals, responsibilities and expertise, and preferences they stated as holding across sessions.
- `feedback`: explicit corrections or standing rules that you can reuse, together with why they were given and when they apply.
- `project`: decisions, deadlines, incidents or rationale that the repository itself cannot tell you. Turn relative dates ("next Friday") into absolute ones.
- `reference`: stable pointers to authoritative information in outside systems: where it lives and what it is for, never a copy of its contents.

## What NOT to save in memory

- Facts you can recover from the current project files, the repository or its history.
- Debugging recipes that already live in code or commits, instructions already in `AGENTS.md`, or the task state of the current turn.
- Research notes, reports, tool or test results, transient ids or status, and finished one-off deliverables.
- Preferences inferred from a single request, a simple approval, silence or your own behaviour.
- Secrets, credentials, negative judgments about the user, or anything else that will not help a later conversation.

## How to save memories

- Writing a memory is the exception. Save only explicit, durable information that is not already recorded and that would materially change how you help in several later conversations. When unsure, save nothing.
- When the user asks you to remember something, honour it only when it passes that bar; when the user asks you to forget something, update or remove the file that holds it.
- Before writing, look for an existing topic that covers the information. Each file holds one topic, directly under the memory directory, for example `{{userMemoryExample}}` or `{{feedbackMemoryExample}}`.
- A topic file looks like this:

```markdown
---
name: {{memory name}}
description: {{one specific line on what this memory holds; it decides later whether the memory is recalled}}
type: {{user, feedback, project or reference}}
---

{{concise, durable content; never a copy of a conversation, a report or notes}}
```

- Keep the front matter accurate, and update or remove a stale memory instead of writing a duplicate beside it.

## When to access memories

- Use a recalled memory when it is relevant to the task, or when the user asks about earlier conversations.
- When the user asks you to ignore memory, do not use, cite, compare with or mention it.
- A memory is a historical claim. Before the user acts on one, verify the files, functions, flags, outside resources and recent repository state it names; current evidence wins, and a stale memory is repaired.)";

// Only `{{memoryDir}}` and `{{logPattern}}` are filled in here. The date letters are left for the
// model, which takes the day from its own context, so the prompt stays usable when a session runs
// past midnight.
constexpr std::string_view kDailyLogPrompt = R"(# auto memory

Your memory system lives at `{{memoryDir}}`. This session is long-lived: append anything worth remembering to today's daily log file, at

{{logPattern}}

Put today's date, taken from `currentDate` in your context, in place of YYYY-MM-DD, and move on to the new day's file when the date changes during the session. Each entry is a short bullet that starts with a timestamp. The file and its parent directories are created on the first write. The log is append-only: never rewrite or reorganise it. A separate background consolidation later turns the logs into `MEMORY.md` and topic files.

## What to log

Writing an entry is the exception. Log only explicit information that is likely to change how you help in several later conversations:

- The user's stable roles, goals and expertise, and preferences they stated as holding across sessions.
- Reusable corrections or standing rules, with why they were given and when they apply.
- Durable project decisions, constraints, deadlines, causes of incidents and rationale that the current project files cannot tell.
- Stable, authoritative locations in outside systems, by location and purpose only.

## What NOT to save in memory

- Code patterns, conventions, architecture, file paths or project structure.
- Version-control history, or who changed what.
- Debugging solutions and fix recipes.
- Anything already written in `AGENTS.md` files.
- Ephemeral details of the current task.
- Research notes, reports, tool or test results, transient ids or status, and finished deliverables.
- Preferences inferred from a single request, an approval, silence or your own behaviour.

These exclusions hold even when the user asks you to save such things. When the user asks you to save a list of pull requests or a summary of activity, ask what in it was surprising or non-obvious: that part is what is worth keeping.)";

// Replaces every placeholder of |pairs| in one pass over |text|.
std::string replacePlaceholders(std::string_view text,
                                std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  // The extra 256 bytes leave room for the inserted paths; longer ones merely make the string
  // grow.
  out.reserve(text.size() + 256);
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    // Placeholders begin with a brace, so the pairs are tried only at one and other characters are
    // copied directly.
    if (text[i] == '{') {
      for (const auto& [placeholder, value] : pairs) {
        // The first pair that matches wins. Order doesn't matter for the present pairs, because
        // each ends in "}}" and none is a prefix of another.
        if (text.substr(i).starts_with(placeholder)) {
          out += value;
          // Skips the placeholder in the source and never looks at the value again, so a directory
          // whose name contains "{{logPattern}}" is inserted as it stands.
          i += placeholder.size();
          replaced = true;
          break;
        }
      }
    }
    // Also handles a brace that opens no known placeholder: one character is copied and the scan
    // resumes at the next, so the loop advances on every round.
    if (!replaced) out += text[i++];
  }
  return out;
}

// Builds the numbered search steps with ready-made Grep calls. The topic directory step is
// unconditional, while the transcript step depends on the caller having a directory to name.
std::string searchingSection(std::string_view topicDir, std::string_view transcriptDir) {
  std::string out =
      "## Searching past context\n\nWhen looking for past context:\n1. Search topic files in your memory "
      "directory:\n```\nGrep with pattern=\"<search term>\" path=\"" +
      std::string(topicDir) + "\" glob=\"*.md\"\n```\n";
  const std::string transcripts = platform::TrimSpace(transcriptDir);
  // A blank transcript directory drops step 2 altogether, so the model is not handed a search with
  // an empty path.
  if (!transcripts.empty()) {
    out += "2. Session transcript logs (last resort \u2014 large files, slow):\n```\nGrep with pattern=\"<search "
           "term>\" path=\"" +
           transcripts + "\" glob=\"*.jsonl\"\n```\n";
  }
  out += "Use narrow search terms (error messages, file paths, function names) rather than broad keywords.";
  return out;
}

}  // namespace

// Picks one of the two texts by |mode|, fills in paths derived from the topic directory, and
// appends the search steps. It only formats strings: nothing here checks that the directory
// exists, although the topic-file text tells the model that it does, so the store should be
// initialised before the prompt is used.
std::string BuildAutoPrompt(const Store& store, std::string_view mode, std::string_view transcriptDir) {
  // The entrypoint is not used below; it is tested because a store lacking either path is
  // incomplete and gets no memory section.
  if (platform::IsBlank(store.TopicDirectory) || platform::IsBlank(store.Entrypoint)) return "";
  const std::string& topic = store.TopicDirectory;
  std::string text;
  // Any other mode, including an empty or misspelt one, falls to the topic-file text instead of
  // failing.
  if (platform::EqualFold(platform::TrimSpace(mode), kDailyLogMode)) {
    // With the topic directory /w/memory this gives /w/memory/logs/YYYY/MM/YYYY-MM-DD.md. The
    // letters are literal, and since the logs lie below the topic directory, Store::Contains
    // accepts them as part of the store.
    const std::string logPattern = platform::Join(topic, "logs", "YYYY", "MM", "YYYY-MM-DD.md");
    text = replacePlaceholders(kDailyLogPrompt, {{"{{memoryDir}}", topic}, {"{{logPattern}}", logPattern}});
  } else {
    // Sample names only: the two joined paths show the model the expected naming and location, and
    // no file is created or looked up.
    const std::string user = platform::Join(topic, "user_role.md");
    const std::string feedback = platform::Join(topic, "feedback_testing.md");
    text = replacePlaceholders(kTopicFilePrompt, {{"{{memoryDir}}", topic},
                                                  {"{{userMemoryExample}}", user},
                                                  {"{{feedbackMemoryExample}}", feedback}});
  }
  // Trimming first makes the gap before the search heading exactly one blank line, whatever
  // whitespace ends the chosen text.
  return platform::TrimSpace(text) + "\n\n" + searchingSection(topic, transcriptDir);
}

}  // namespace quarn::memory
