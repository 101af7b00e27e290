/*
 * Pins the wording of the reminders for plan mode and auto mode, each built from one decoded
 * attachment. Short texts are compared whole, while long ones are probed for their opening and a
 * few telling phrases. The cases mostly concern choice: which form of a reminder is used, and
 * which sentences depend on a plan file's path, content or existence. An attachment that lacks
 * what its reminder needs gives an empty string.
 */
#include "agent/query/plan.h"

#include <gtest/gtest.h>

#include "attachment_fixture.h"

namespace quarn::query {
namespace {

using fixture::DecodedAttachment;

TEST(PlanMode, FormsAndFileLines) {
  // The sub-agent flag is tested together with a sparse reminder type to show that the flag is
  // decided first.
  const std::string subAgent = PlanMode(DecodedAttachment(
      R"({"type":"plan_mode","is_sub_agent":true,"reminder_type":"sparse","plan_file_path":"/p.md"})"));
  EXPECT_TRUE(subAgent.starts_with("Plan mode is active.")) << subAgent;
  EXPECT_NE(subAgent.find("(for example, to make edits)"), std::string::npos);
  EXPECT_NE(subAgent.find("No plan file exists yet. You should create your plan at /p.md using the "
                          "Write tool if you need to."),
            std::string::npos);
  EXPECT_NE(subAgent.find("AskUserQuestion"), std::string::npos);
  // A sub-agent gets the read-only rules and the plan file line, but not the numbered workflow of
  // the full form.
  EXPECT_EQ(subAgent.find("## Plan Workflow"), std::string::npos);

  const std::string sparse = PlanMode(
      DecodedAttachment(R"({"type":"plan_mode","reminder_type":"sparse","plan_file_path":"/p.md"})"));
  EXPECT_TRUE(sparse.starts_with("Plan mode still active (see full instructions earlier in conversation)."));
  // The sparse form still names the plan file, since the agent needs the path even when the full
  // instructions are not repeated.
  EXPECT_NE(sparse.find("(/p.md)"), std::string::npos);

  // The reminder type is compared with regard to case: "Sparse" is not "sparse", so the full form
  // is chosen.
  const std::string full = PlanMode(DecodedAttachment(
      R"({"type":"plan_mode","reminder_type":"Sparse","plan_exists":true,"plan_file_path":"/p.md"})"));
  // The expected piece spans the heading, the file line and the start of the next sentence, which
  // also fixes the line breaks between them. An existing plan is to be changed with Edit, a new
  // one created with Write.
  EXPECT_NE(full.find("## Plan File Info:\nA plan file already exists at /p.md. You can read it and "
                      "make incremental edits using the Edit tool.\nYou should build your plan"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find("## Plan Workflow\n\n1. "), std::string::npos);
  EXPECT_NE(full.find("4. Call ExitPlanMode"), std::string::npos);

  // A plan_exists that is not a JSON boolean counts as false.
  EXPECT_NE(PlanMode(DecodedAttachment(R"({"type":"plan_mode","plan_exists":"true","plan_file_path":"/p.md"})"))
                .find("No plan file exists yet. You should create your plan at /p.md using the Write tool."),
            std::string::npos);
}

TEST(PlanReminders, ReferenceReentryExitAndAuto) {
  // A path alone is not enough for a reference; without plan content the result is empty.
  EXPECT_EQ(PlanFileReference(DecodedAttachment(R"({"type":"plan_file_reference","plan_file_path":"/p.md"})")), "");
  EXPECT_EQ(PlanFileReference(DecodedAttachment(
                R"({"type":"plan_file_reference","plan_file_path":"/p.md","plan_content":"steps"})")),
            "A plan file exists from plan mode at: /p.md\n\nPlan contents:\n\nsteps\n\nIf this plan is "
            "relevant to the current work and not already complete, continue working on it.");
  // Re-entry depends on the path in the same way, because its text sends the reader to that file.
  EXPECT_EQ(PlanModeReentry(DecodedAttachment(R"({"type":"plan_mode_reentry"})")), "");
  const std::string reentry =
      PlanModeReentry(DecodedAttachment(R"({"type":"plan_mode_reentry","plan_file_path":"/p.md"})"));
  EXPECT_TRUE(reentry.starts_with("## Re-entering Plan Mode\n\nYou are returning to plan mode after having "
                                  "previously exited it. A plan file exists at /p.md from your previous "
                                  "planning session.\n\n**Before proceeding with any new planning, you should:**"));
  // Both branches of the advice must be there: one for a different task and one for continuing the
  // same task.
  EXPECT_NE(reentry.find("**Different task**"), std::string::npos);
  EXPECT_NE(reentry.find("**Same task, continuing**"), std::string::npos);

  const std::string exitText =
      "## Exited Plan Mode\n\nYou have exited plan mode. You can now make edits, run tools, and take actions.";
  // The exit text still appears when the path is missing, but the sentence about the plan file is
  // left out even though plan_exists is true.
  EXPECT_EQ(PlanModeExit(DecodedAttachment(R"({"type":"plan_mode_exit","plan_exists":true})")), exitText);
  EXPECT_EQ(PlanModeExit(DecodedAttachment(R"({"type":"plan_mode_exit","plan_exists":true,"plan_file_path":"/p.md"})")),
            exitText + " The plan file is located at /p.md if you need to reference it.");

  EXPECT_EQ(AutoMode(DecodedAttachment(R"({"type":"auto_mode","reminder_type":"sparse"})")),
            "Auto mode still active (see full instructions earlier in conversation). Execute "
            "autonomously, minimize interruptions, prefer action over planning.");
  // With no reminder type, auto mode falls back to the full text.
  const std::string autoFull = AutoMode(DecodedAttachment(R"({"type":"auto_mode"})"));
  EXPECT_TRUE(autoFull.starts_with("## Auto Mode Active\n\nAuto mode is active. The user chose continuous, "
                                   "autonomous execution. You should:\n\n1. **Execute immediately** — "));
  for (const char* point : {"2. **Minimize interruptions** — ", "3. **Prefer action over planning** — ",
                            "4. **Expect course corrections** — ",
                            "5. **Do not take overly destructive actions** — ",
                            "6. **Avoid data exfiltration** — "}) {
    // The newline put before each point makes sure that it starts a line of its own, and the
    // failing point is printed to tell the passes apart.
    EXPECT_NE(autoFull.find(std::string("\n") + point), std::string::npos) << point;
  }
}

}  // namespace
}  // namespace quarn::query
