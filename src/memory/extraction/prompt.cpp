// The extraction subagent's prompt and the cursor tests of its input.

#include <optional>

#include "memory/extraction/extraction.h"
#include "memory/extraction/internal.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace quarn::extraction {

namespace {

// The index just after the cursor message; nullopt when no message has it.
std::optional<size_t> afterCursor(const std::vector<protocol::ReceivedMessage>& messages, std::string_view cursor) {
  // An empty cursor gives index 0 and not nullopt, so both callers take in the whole list. nullopt
  // is left for a cursor that names no message, which the two callers answer differently.
  if (cursor.empty()) return 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    // The first match wins. A cursor on the last message gives messages.size(), a valid start from
    // which the callers' loops do nothing.
    if (messages[i].UUID == cursor) return i + 1;
  }
  return std::nullopt;
}

// Everything up to the manifest section. The count is printed twice behind a tilde and is not
// range checked, so 0 reads as "~0 messages".
std::string buildOpener(std::string_view manifest, int64_t count, std::string_view topic) {
  const std::string n = platform::FormatInt(count);
  std::string out;
  out += "You are now acting as the memory extraction subagent. Analyse the most recent ~" + n +
         " messages above and decide whether they hold durable information worth preserving across future "
         "conversations.\n";
  out += "If there is no durable information, finish at once without calling any tool. Do not create a memory "
         "merely because the task ran.\n";
  out += "Protocol or feature tests, fixed-response checks, acknowledgements, requested output formatting, "
         "completed one-off tasks and other details of the current conversation are not durable memories.\n";
  // Trimmed as in buildHowToSaveAutoOnly, so the directory named here agrees with the example
  // paths there.
  out += "\nMemory topic directory: `" + platform::TrimSpace(topic) + "`\n\n";
  out += "Available tools: Read, Grep, Glob, read-only Bash (ls, find, cat, stat, wc, head, tail and similar), and "
         "Edit and Write inside the memory directory. Bash rm is not permitted; every other tool (MCP, Agent, "
         "write-capable Bash) will be denied.\n";
  out += "\nYour turn budget is limited: first identify the durable information, then issue all needed Read calls "
         "in parallel, then all Write and Edit calls in parallel. An Edit needs an earlier Read of the same file; "
         "never interleave reads and writes across turns.\n\n";
  out += "Use only content from the last ~" + n +
         " messages to update your memories. Do not spend turns investigating or verifying it: no searching "
         "source files, no reading code to confirm a pattern, no git commands.";
  // A blank manifest, which FormatMemoryManifest gives for no headers, drops the heading and the
  // closing instruction too, so the prompt does not speak of a list it lacks.
  if (!platform::IsBlank(manifest)) {
    out += "\n\n## Existing memory files\n\n" + std::string(manifest) +
           "\n\nCheck this list before writing, and update an existing file rather than create a duplicate.";
  }
  // The text ends without a line feed whether or not the manifest was added. This one ends the
  // line, and the one BuildPrompt puts first then makes the blank line.
  out += "\n";
  return out;
}

// Only the two example paths depend on |topic|; the rest is fixed text.
std::string buildHowToSaveAutoOnly(std::string_view topic) {
  const std::string dir = platform::TrimSpace(topic);
  // A topic of "/data/mem" gives "/data/mem/user_role.md" as the example; a blank one falls back
  // to a path under memory/.
  const std::string user = dir.empty() ? "memory/user_role.md" : platform::Join(dir, "user_role.md");
  const std::string feedback = dir.empty() ? "memory/feedback_testing.md" : platform::Join(dir, "feedback_testing.md");
  std::string out = "## How to save memories\n\n";
  out += "Write each memory to its own file under the memory directory (for example `" + user + "` or `" + feedback +
         "`), with this front matter:\n\n";
  // The double braces reach the model as they stand, since the text is appended and not run
  // through a formatter. The layout has to suit parseFrontmatter, which wants "---" as the very
  // first line; readMemoryHeader then takes the description and type keys from it, so renaming
  // either here would leave that header field empty.
  out += "```markdown\n---\nname: {{memory name}}\n"
         "description: {{one specific line on what this memory holds; it decides later whether it is relevant}}\n"
         "type: {{user, feedback, project or reference}}\n---\n\n"
         "{{the memory; for feedback and project: the rule or fact, then **Why:** and **How to apply:** lines}}\n"
         "```\n\n";
  out += "- Keep the body concise: only the durable rule or fact and the least why and how it needs; never a copied "
         "conversation, report or research notes.\n";
  out += "- Organise memory by topic, not by time.\n";
  out += "- Update or remove memories that prove wrong or outdated.\n";
  out += "- Write no duplicates: look first for an existing memory to update.\n";
  return out;
}

}  // namespace

// A cursor that names no message falls back to 0 and counts everything, where HasMemoryWritesSince
// answers false. With the cursor on the first of user, assistant, some other type, user, the
// result is 2.
int64_t CountModelVisibleMessagesSince(const std::vector<protocol::ReceivedMessage>& messages, std::string_view cursor) {
  size_t from = afterCursor(messages, cursor).value_or(0);
  int64_t count = 0;
  for (size_t i = from; i < messages.size(); ++i) {
    // Only the type is tested, so a user message that merely carries tool results counts as well.
    if (messages[i].Type == protocol::kMessageUser || messages[i].Type == protocol::kMessageAssistant) ++count;
  }
  return count;
}

// Judges the calls alone: results are not consulted and MEMORY.md is not filtered out as in
// ExtractMemoryPaths, so the choice of paths lies with |accept|. The search ends at the first path
// it takes.
bool HasMemoryWritesSince(const std::vector<protocol::ReceivedMessage>& messages, std::string_view cursor,
                          const std::function<bool(std::string_view)>& accept) {
  std::optional<size_t> from = afterCursor(messages, cursor);
  // Must come before the dereference below, as an unknown cursor leaves |from| without a value.
  if (!from) return false;
  for (size_t i = *from; i < messages.size(); ++i) {
    const protocol::ReceivedMessage& message = messages[i];
    if (message.Type != protocol::kMessageAssistant || message.Assistant() == nullptr) continue;
    for (const protocol::ContentBlock& block : message.Assistant()->Message.Content) {
      const std::string path = writtenFilePathFromBlock(block);
      // The blank test drops the "" that stands for a block of another kind, so |accept| is not
      // asked about it. Calling an empty std::function throws, hence the test of |accept| itself;
      // without one the answer is false.
      if (!platform::IsBlank(path) && accept && accept(path)) return true;
    }
  }
  return false;
}

// Joins the opener, the save gate with the allowed types, the exclusions and the saving
// instructions. Their order matters to the wording: the first paragraph added here points to the
// durability rules "below", so the gate has to follow it.
std::string BuildPrompt(std::string_view manifest, int64_t count, std::string_view topicDirectory) {
  std::string out = buildOpener(manifest, count, topicDirectory);
  out += "\nAn explicit request of the user to remember something is saved only when it passes the durability rules "
         "below; a request to forget something means finding and removing the entry.\n\n";
  // The four type names have to stay the same as those in IsMemoryType and in the front matter
  // sample. A file saved with any other type is still scanned, but its header has an empty type.
  out += "## Save gate\n\n"
         "The default is not to write. Save a memory only when it is:\n"
         "- explicit: the user stated it as a lasting fact, rule, decision or authoritative location; not inferred "
         "from tone, simple approval, silence, tool behaviour or your own output;\n"
         "- durable: useful after the current task and in at least two future conversations;\n"
         "- non-redundant: not cheaply recoverable from current files, git history, the transcript, a source address "
         "or the external system;\n"
         "- actionable: it would materially change future help.\n"
         "Conversation summaries, research reports, tool results, test runs, transient identifiers or status and "
         "completed deliverables never become memory. When uncertain, finish without tools.\n\n"
         "## Allowed memory types\n\n"
         "- `user`: a stable role, responsibility, ongoing goal, expertise level or explicitly cross-session "
         "preference; not a one-off request or output format.\n"
         "- `feedback`: an explicit reusable correction or standing rule, with why and when it applies; not thanks, "
         "approval, an accepted answer or the absence of correction.\n"
         "- `project`: a durable decision, constraint, deadline, incident cause or rationale absent from the "
         "repository; not progress, completed results or research findings.\n"
         "- `reference`: a stable external location the user names as authoritative; only its location and purpose, "
         "never fetched contents, current rosters, run results or identifiers likely to change.\n\n";
  // The closing lines settle a conflict within the prompt: an explicit request to save does not
  // override this list.
  out += "## What NOT to save in memory\n\n"
         "- Code patterns, conventions, architecture, file paths or project structure.\n"
         "- Git history, recent changes or who changed what.\n"
         "- Debugging solutions or fix recipes.\n"
         "- Anything already in `AGENTS.md` files.\n"
         "- Ephemeral task details.\n"
         "- Research notes, reports, test or protocol results, tool output, current external facts, transient "
         "identifiers or status.\n"
         "- Preferences inferred from a single request, simple approval or your own behaviour.\n\n"
         "These exclusions apply even when the user explicitly asks to save. This is a background task: do not ask "
         "follow-up questions; finish without tools instead.\n";
  // The exclusions end with one line feed, so the extra one sets the next heading off with a blank
  // line.
  out += "\n" + buildHowToSaveAutoOnly(topicDirectory);
  return out;
}

}  // namespace quarn::extraction
