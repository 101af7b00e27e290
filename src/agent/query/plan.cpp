/*
 * Produces the reminder texts for plan mode and auto mode. Each public function reads a few
 * members from the attachment's additional data, picks a fixed text and, for plan mode, splices in
 * the plan file's path. Long texts are kept as opening and closing halves around that insertion,
 * so the halves must be edited as a pair. PlanFileReference and PlanModeReentry return an empty
 * string when they lack what they need; the others return a text for every attachment.
 */
#include "agent/query/plan.h"

#include <string_view>

#include "protocol/jsonvalue/accessors.h"

namespace quarn::query {

namespace {

// Compared exactly after trimming, so "Sparse" would select the full text.
constexpr std::string_view kSparseReminderType = "sparse";

// Ends with a heading and a newline, so the sentence about the plan file lands directly beneath
// the heading.
constexpr std::string_view kPlanModeFullOpening =
    "Plan mode is active. The user indicated that they do not want you to execute yet -- you "
    "MUST NOT make any edits (with the exception of the plan file mentioned below), run any "
    "non-readonly tools (including changing configs or making commits), or otherwise make any "
    "changes to the system. This supersedes any other instructions you have received.\n\n"
    "## Plan File Info:\n";
// Starts with the newline that ends the plan file sentence, which has none of its own.
constexpr std::string_view kPlanModeFullClosing =
    "\nYou should build your plan incrementally by writing to or editing this file. NOTE that "
    "this is the only file you are allowed to edit - other than this you are only allowed to "
    "take READ-ONLY actions.\n\n"
    "## Plan Workflow\n\n"
    "1. Understand the request: read the relevant code and material, and ask the questions you "
    "need answered.\n"
    "2. Design the implementation: review the critical files, constraints and trade-offs.\n"
    "3. Write only your recommended approach to the plan file, including how to verify it.\n"
    "4. Call ExitPlanMode when the plan is ready for the user's approval.";
// The sub-agent variant. Unlike the main opening it does not mention the plan file as an exception
// here; that comes in the closing half.
constexpr std::string_view kPlanModeSubAgentOpening =
    "Plan mode is active. The user indicated that they do not want you to execute yet -- you "
    "MUST NOT make any edits, run any non-readonly tools (including changing configs or making "
    "commits), or otherwise make any changes to the system. This supersedes any other "
    "instructions you have received (for example, to make edits). Instead, you should:\n\n"
    "## Plan File Info:\n";
// Leaves out the numbered workflow and the ExitPlanMode step that the main closing has, and asks
// for an answer to the query instead.
constexpr std::string_view kPlanModeSubAgentClosing =
    "\nYou should build your plan incrementally by writing to or editing this file. NOTE that "
    "this is the only file you are allowed to edit - other than this you are only allowed to "
    "take READ-ONLY actions.\n"
    "Answer the user's query comprehensively, using the AskUserQuestion tool if you need to ask "
    "the user clarifying questions. If you do use AskUserQuestion, make sure to ask all "
    "clarifying questions you need before proceeding.";
// Ends inside an open parenthesis that kPlanModeSparseClosing closes. With the path /p.md the join
// reads "plan file (/p.md). Follow the planning workflow."
constexpr std::string_view kPlanModeSparseOpening =
    "Plan mode still active (see full instructions earlier in conversation). Read-only except "
    "plan file (";
constexpr std::string_view kPlanModeSparseClosing =
    "). Follow the planning workflow. End turns with AskUserQuestion (for clarifications) or "
    "ExitPlanMode (for plan approval). Never ask about plan approval via text or "
    "AskUserQuestion.";

// The trailing space here and the leading space of the closing half set the path off from the
// words around it.
constexpr std::string_view kPlanModeReentryOpening =
    "## Re-entering Plan Mode\n\n"
    "You are returning to plan mode after having previously exited it. A plan file exists at ";
constexpr std::string_view kPlanModeReentryClosing =
    " from your previous planning session.\n\n"
    "**Before proceeding with any new planning, you should:**\n"
    "1. Read the existing plan file to understand what was previously planned\n"
    "2. Evaluate the user's current request against that plan\n"
    "3. Decide how to proceed:\n"
    "   - **Different task**: If the user's request is for a different task, even if it is "
    "similar or related, start fresh by overwriting the existing plan\n"
    "   - **Same task, continuing**: If this is explicitly a continuation or refinement of the "
    "exact same task, modify the existing plan while cleaning up outdated or irrelevant "
    "sections\n"
    "4. Continue on with the plan process and, either way, always edit the plan file before "
    "calling ExitPlanMode\n\n"
    "Treat this as a fresh planning session. Do not assume the existing plan is relevant "
    "without evaluating it first.";

// Has no trailing space or newline; PlanModeExit supplies the space when it adds a sentence.
constexpr std::string_view kPlanModeExitText =
    "## Exited Plan Mode\n\nYou have exited plan mode. You can now make edits, run tools, and "
    "take actions.";

// Points back to instructions earlier in the conversation, so it makes sense only once the full
// text has been sent.
constexpr std::string_view kAutoModeSparseText =
    "Auto mode still active (see full instructions earlier in conversation). Execute "
    "autonomously, minimize interruptions, prefer action over planning.";
// Self-contained, with no insertion point, so it can be returned as it stands.
constexpr std::string_view kAutoModeFullText =
    "## Auto Mode Active\n\n"
    "Auto mode is active. The user chose continuous, autonomous execution. You should:\n\n"
    "1. **Execute immediately** — Start implementing right away. Make reasonable assumptions "
    "and proceed on low-risk work.\n"
    "2. **Minimize interruptions** — Prefer making reasonable assumptions over asking questions "
    "for routine decisions.\n"
    "3. **Prefer action over planning** — Do not enter plan mode unless the user explicitly "
    "asks. When in doubt, start coding.\n"
    "4. **Expect course corrections** — The user may provide suggestions or course corrections "
    "at any point; treat those as normal input.\n"
    "5. **Do not take overly destructive actions** — Auto mode is not a license to destroy. "
    "Anything that deletes data or modifies shared or production systems still needs explicit "
    "user confirmation. If you reach such a decision point, ask and wait, or course correct to "
    "a safer method instead.\n"
    "6. **Avoid data exfiltration** — Post even routine messages to chat platforms or work "
    "tickets only if the user has directed you to. Do not share secrets (e.g. credentials, "
    "internal documentation) unless the user has explicitly authorized both that specific "
    "secret and its destination.";

// Looks only in the additional members, not in Content or Data, and trims, so callers can treat a
// blank value as a missing one.
std::string trimmedPlanKey(const protocol::AttachmentMessage& attachment, std::string_view key) {
  return jsonvalue::TrimmedStringValue(attachment.Additional.Get(key));
}

bool planFlag(const protocol::AttachmentMessage& attachment, std::string_view key) {
  return jsonvalue::BoolValueStrict(attachment.Additional.Get(key));
}

}  // namespace

std::string PlanFileReference(const protocol::AttachmentMessage& attachment) {
  const std::string path = trimmedPlanKey(attachment, "plan_file_path");
  const std::string content = trimmedPlanKey(attachment, "plan_content");
  // A path without contents, or contents without a path, gives no reminder at all.
  if (path.empty() || content.empty()) return "";
  return "A plan file exists from plan mode at: " + path + "\n\nPlan contents:\n\n" + content +
         "\n\nIf this plan is relevant to the current work and not already complete, continue "
         "working on it.";
}

// Chooses among three texts. The sub-agent test comes first, so a sub-agent gets its complete
// instructions even when reminder_type is "sparse". For others, a reminder type other than
// "sparse", or none, selects the full text.
std::string PlanMode(const protocol::AttachmentMessage& attachment) {
  const std::string path = trimmedPlanKey(attachment, "plan_file_path");
  const bool exists = planFlag(attachment, "plan_exists");
  if (planFlag(attachment, "is_sub_agent")) {
    // The + operators bind tighter than the conditional, so each branch is one whole sentence with
    // the path inside it, and only the chosen one is built.
    const std::string fileLine =
        exists ? "A plan file already exists at " + path +
                     ". You can read it and make incremental edits using the Edit tool if you "
                     "need to."
               : "No plan file exists yet. You should create your plan at " + path +
                     " using the Write tool if you need to.";
    // The explicit conversions are needed because a string_view constant does not turn into a
    // std::string by itself in a concatenation.
    return std::string(kPlanModeSubAgentOpening) + fileLine + std::string(kPlanModeSubAgentClosing);
  }
  if (trimmedPlanKey(attachment, "reminder_type") == kSparseReminderType) {
    // The short form gives the path but ignores plan_exists, so it does not say whether the file
    // is already there.
    return std::string(kPlanModeSparseOpening) + path + std::string(kPlanModeSparseClosing);
  }
  // Same choice as for sub-agents, but without "if you need to", since here writing the plan is
  // expected.
  const std::string fileLine =
      exists ? "A plan file already exists at " + path +
                   ". You can read it and make incremental edits using the Edit tool."
             : "No plan file exists yet. You should create your plan at " + path +
                   " using the Write tool.";
  return std::string(kPlanModeFullOpening) + fileLine + std::string(kPlanModeFullClosing);
}

std::string PlanModeReentry(const protocol::AttachmentMessage& attachment) {
  const std::string path = trimmedPlanKey(attachment, "plan_file_path");
  // The text claims that a plan file exists at the path, so without a path nothing is said.
  if (path.empty()) return "";
  return std::string(kPlanModeReentryOpening) + path + std::string(kPlanModeReentryClosing);
}

std::string PlanModeExit(const protocol::AttachmentMessage& attachment) {
  std::string out(kPlanModeExitText);
  const std::string path = trimmedPlanKey(attachment, "plan_file_path");
  // Needs both the flag and a path: a path alone may name a file that was not written, and then
  // only the general exit text is returned.
  if (planFlag(attachment, "plan_exists") && !path.empty()) {
    out += " The plan file is located at " + path + " if you need to reference it.";
  }
  return out;
}

// Only reminder_type matters. Any value but "sparse", including a missing one, gives the full
// instructions, so an unknown type errs towards saying more.
std::string AutoMode(const protocol::AttachmentMessage& attachment) {
  if (trimmedPlanKey(attachment, "reminder_type") == kSparseReminderType) {
    return std::string(kAutoModeSparseText);
  }
  return std::string(kAutoModeFullText);
}

}  // namespace quarn::query
