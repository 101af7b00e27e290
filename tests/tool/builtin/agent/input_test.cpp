// The Agent tool's input decoding, its schema and the listing of agent types.

#include <gtest/gtest.h>

#include "support/json.h"
#include "support/temp_dir.h"
#include "tool/builtin/agent/definition.h"
#include "tool/builtin/agent/input.h"
#include "tool/builtin/agent/internal.h"

namespace quarn::agenttool {
namespace {

using quarn::testing::Obj;

// Each row is one input and the exact message it must give. An explicit null is a wrong type, not
// a missing key; empty strings for description and prompt decode; an unknown key such as
// "priority" is ignored. Model names must match exactly, with no trimming or case folding, while
// cwd is trimmed before the check for an absolute path. For _max_turns, 3.0 passes as a whole
// number, but 2.5, 0, -1 and "3" do not.
TEST(AgentInputTest, FaultsInReadingOrder) {
  // The row with "run_in_background":"true" depends on this variable: when background tasks are
  // disabled the key is not checked and no fault appears.
  quarn::testing::ScopedEnv background("QUARN_DISABLE_BACKGROUND_TASKS", std::nullopt);
  struct Case {
    std::string input;
    std::string want;  // empty: decodes
  };
  for (const auto& c : std::vector<Case>{
           {R"({})", "missing required agent description"},
           {R"({"description":"d"})", "missing required agent prompt"},
           {R"({"description":null,"prompt":"p"})", "description must be a string"},
           {R"({"description":"d","prompt":7})", "prompt must be a string"},
           {R"({"description":"","prompt":""})", ""},
           {R"({"description":"d","prompt":"p","subagent_type":null})", "subagent_type must be a string"},
           {R"({"description":"d","prompt":"p","model":" small"})", "model must be one of small, medium, large"},
           {R"({"description":"d","prompt":"p","model":"Small"})", "model must be one of small, medium, large"},
           {R"({"description":"d","prompt":"p","model":"small"})", ""},
           {R"({"description":"d","prompt":"p","name":false})", "name must be a string"},
           {R"({"description":"d","prompt":"p","cwd":"rel/dir"})", "cwd must be an absolute path"},
           {R"({"description":"d","prompt":"p","cwd":"  /abs  "})", ""},
           {R"({"description":"d","prompt":"p","isolation":"local"})", "isolation must be remote"},
           {R"({"description":"d","prompt":"p","_max_turns":3.0})", ""},
           {R"({"description":"d","prompt":"p","_max_turns":2.5})", "_max_turns must be a positive integer"},
           {R"({"description":"d","prompt":"p","_max_turns":0})", "_max_turns must be a positive integer"},
           {R"({"description":"d","prompt":"p","_max_turns":-1})", "_max_turns must be a positive integer"},
           {R"({"description":"d","prompt":"p","_max_turns":"3"})", "_max_turns must be a positive integer"},
           {R"({"description":"d","prompt":"p","_max_turns":null})", "_max_turns must be a positive integer"},
           {R"({"description":"d","prompt":"p","mode":"dontAsk"})", ""},
           {R"({"description":"d","prompt":"p","mode":"DontAsk"})", "mode must be a valid permission mode"},
           {R"({"description":"d","prompt":"p","run_in_background":"true"})", "run_in_background must be a boolean"},
           {R"({"description":"d","prompt":"p","_can_read_output_file":null})",
            "_can_read_output_file must be a boolean"},
           {R"({"description":"d","prompt":"p","_fork_context_messages":{}})",
            "_fork_context_messages must be an array"},
           {R"({"description":"d","prompt":"p","_fork_parent_system_prompt":1})",
            "_fork_parent_system_prompt must be a string"},
           {R"({"description":"d","prompt":"p","_is_fork":1})", "_is_fork must be a boolean"},
           {R"({"description":"d","prompt":"p","_coordinator_mode":"yes"})", "_coordinator_mode must be a boolean"},
           {R"({"description":"d","prompt":"p","_enable_summarization":null})",
            "_enable_summarization must be a boolean"},
           // The first fault wins: model is read before cwd.
           {R"({"description":"d","prompt":"p","cwd":"x","model":"huge"})",
            "model must be one of small, medium, large"},
           {R"({"description":"d","prompt":"p","priority":"high"})", ""},
       }) {
    // Names the input in the failure output, since all rows share the same assertions.
    SCOPED_TRACE(c.input);
    auto parsed = parseAgentInput(Obj(c.input));
    if (c.want.empty()) {
      // The message after << is evaluated only when the check fails, so error() is not touched on
      // a decoded value.
      EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
    } else {
      // Must stop here on a wrong success, because the next line reads the error.
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), c.want);
    }
  }
}

// Shows which values are changed on the way in: description and prompt keep their outer spaces, as
// they are free text, while the agent type, name, cwd, isolation and parent prompt are trimmed.
TEST(AgentInputTest, StoredValues) {
  auto parsed = parseAgentInput(Obj(R"({"description":" d ","prompt":" p ","subagent_type":" helper ",
      "model":"large","name":" n ","cwd":" /w ","isolation":" remote ","_max_turns":4,"mode":"plan",
      "run_in_background":true,"_can_read_output_file":false,"_fork_context_messages":[{"type":"user"}],
      "_fork_parent_system_prompt":" sys ","_is_fork":true,"_coordinator_mode":true,"_enable_summarization":true})"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->Description, " d ");
  EXPECT_EQ(parsed->Prompt, " p ");
  EXPECT_EQ(parsed->SubagentType, "helper");
  EXPECT_EQ(parsed->Model, "large");
  EXPECT_EQ(parsed->Name, "n");
  EXPECT_EQ(parsed->CWD, "/w");
  EXPECT_EQ(parsed->Isolation, "remote");
  EXPECT_EQ(parsed->MaxTurns, 4);
  EXPECT_EQ(parsed->Mode, "plan");
  EXPECT_TRUE(parsed->RunInBackground);
  // Compared with an optional, so the value must be both present and false; the bare input below
  // must leave it empty.
  EXPECT_EQ(parsed->CanReadOutputFile, std::optional<bool>(false));
  EXPECT_EQ(parsed->ForkContextMessages.size(), 1u);
  EXPECT_EQ(parsed->ForkParentSystemPrompt, "sys");
  EXPECT_TRUE(parsed->IsFork);
  EXPECT_TRUE(parsed->CoordinatorMode);
  EXPECT_TRUE(parsed->EnableSummarization);

  auto bare = parseAgentInput(Obj(R"({"description":"d","prompt":"p"})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->CanReadOutputFile.has_value()) << "absent stays apart from false";
  // 0 can stand for "not given" because an explicit 0 is refused as a fault.
  EXPECT_EQ(bare->MaxTurns, 0);
}

TEST(AgentInputTest, BackgroundSwitchDropsTheKeyAndTheProperty) {
  {
    // The switch is read without regard to outer spaces or case. The inner block ends its scope
    // before the second value is set below.
    quarn::testing::ScopedEnv off("QUARN_DISABLE_BACKGROUND_TASKS", " TRUE ");
    // The string "true" would be a type fault if the key were read; here decoding succeeds and the
    // flag stays false, so the key was dropped before the check.
    auto parsed = parseAgentInput(Obj(R"({"description":"d","prompt":"p","run_in_background":"true"})"));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE(parsed->RunInBackground);
    // The schema and the description must agree with the decoder, or they would offer an option
    // that has no effect.
    EXPECT_FALSE(InputSchema().RawJSON()->contains("run_in_background"));
    EXPECT_FALSE(Definition().Description.contains("run_in_background"));
  }
  // "0" leaves background tasks enabled: the variable's value counts, not just its presence.
  quarn::testing::ScopedEnv on("QUARN_DISABLE_BACKGROUND_TASKS", "0");
  const std::string schema = *InputSchema().RawJSON();
  // These checks compare raw text, so they also fix the order of the keys inside the schema.
  EXPECT_TRUE(schema.contains(R"("run_in_background":{"description":"Set to true to run this agent in the background. )"))
      << schema;
  // The schema asks for subagent_type, while parseAgentInput also decodes input without it.
  EXPECT_TRUE(schema.contains(R"("required":["description","prompt","subagent_type"],"additionalProperties":false)"))
      << schema;
  EXPECT_TRUE(schema.contains(R"("enum":["small","medium","large"])")) << schema;
}

// The definitions are added out of order and cover each form of the tools text: a filtered list,
// nothing left, all tools, and all except some.
TEST(AgentListingTest, ToolsTextAndLines) {
  agent::Definitions defs;
  // Entries are trimmed before they are compared, so " Bash " is removed by "Bash" and only Read
  // is left.
  defs["b-reader"] = agent::Definition{.Description = " Reads ", .Tools = {"Read", " Bash "}, .DisallowedTools = {"Bash"}};
  // A list emptied by the exclusions reads "None"; that differs from having no list at all, as in
  // "c-all", which means all tools. The missing description gets a fixed text.
  defs["a-none"] = agent::Definition{.Tools = {"Bash"}, .DisallowedTools = {"Bash"}};
  defs["c-all"] = agent::Definition{.Description = "All"};
  // The blank entry is skipped and the rest keep their order: "Write, Edit".
  defs["d-except"] = agent::Definition{.Description = "Some", .DisallowedTools = {"Write", " ", "Edit"}};
  // A blank name yields no line, so five definitions give four lines, sorted by name.
  defs["   "] = agent::Definition{.Description = "blank name"};
  EXPECT_EQ(formattedAgentLines(defs),
            (std::vector<std::string>{"- a-none: No description provided (Tools: None)",
                                      "- b-reader: Reads (Tools: Read)", "- c-all: All (Tools: All tools)",
                                      "- d-except: Some (Tools: All tools except Write, Edit)"}));
  EXPECT_EQ(toolsDescription(agent::Definition{.Tools = {"Read", "Grep"}}), "Read, Grep");
}

// Compares the forms of the tool's prompt. The second argument selects the short form; the setting
// QUARN_AGENT_LIST_IN_MESSAGES moves the list of agent types out of the prompt.
TEST(AgentListingTest, DescriptionForms) {
  // Fixed for the whole test, so that settings in the developer's environment cannot change the
  // expected text.
  quarn::testing::ScopedEnv list("QUARN_AGENT_LIST_IN_MESSAGES", std::nullopt);
  quarn::testing::ScopedEnv background("QUARN_DISABLE_BACKGROUND_TASKS", std::nullopt);
  agent::Definitions defs;
  defs["helper"] = agent::Definition{.Description = "Helps"};

  const std::string full = promptForDefinitions(defs, false, env::Map{});
  // One long fragment, because it also checks that the list stands directly between its heading
  // and the sentence about subagent_type.
  EXPECT_TRUE(full.contains("Available agent types and the tools they have access to:\n- helper: Helps (Tools: "
                            "All tools)\n\nWhen using the Agent tool, the subagent_type parameter is required"))
      << full;
  EXPECT_TRUE(full.contains("Launch multiple agents concurrently")) << full;
  EXPECT_TRUE(full.contains("run_in_background")) << full;
  EXPECT_TRUE(full.contains("## Writing the prompt")) << full;
  EXPECT_TRUE(full.contains("rg --files --glob '<pattern>'")) << full;

  // The short form ends with the rule about agent types and leaves out the guidance on writing
  // prompts.
  const std::string shortForm = promptForDefinitions(defs, true, env::Map{});
  EXPECT_TRUE(shortForm.ends_with("must name one of the enabled agent types.")) << shortForm;
  EXPECT_FALSE(shortForm.contains("## Writing the prompt"));

  // A blank value in the session's map counts as set.
  const std::string injected = promptForDefinitions(defs, false, env::Map{{"QUARN_AGENT_LIST_IN_MESSAGES", ""}});
  EXPECT_TRUE(injected.contains("Available agent types are listed in <system-reminder> messages in the conversation."));
  // The list itself must be gone as well, not just announced elsewhere; the advice to launch
  // several agents goes with it.
  EXPECT_FALSE(injected.contains("- helper:"));
  EXPECT_FALSE(injected.contains("Launch multiple agents concurrently"));
  // An explicit off value keeps the list in the prompt; like the background switch it is trimmed
  // and its case ignored.
  EXPECT_FALSE(promptForDefinitions(defs, false, env::Map{{"QUARN_AGENT_LIST_IN_MESSAGES", " Off "}})
                   .contains("<system-reminder>"));

  // Without definitions the prompt says so instead of showing an empty list.
  EXPECT_TRUE(promptForDefinitions({}, false, std::nullopt).contains("No agent types are currently enabled."));
  tool::Definition d = Definition();
  EXPECT_EQ(d.Name, "Agent");
  EXPECT_TRUE(d.RequiresPermission);
  EXPECT_TRUE(d.ConcurrencySafe);
  EXPECT_EQ(jsonvalue::StringValue(d.Annotations.Get("diredizar/searchHint")), "delegate work to a subagent");
  EXPECT_EQ(jsonvalue::IntValue(d.Annotations.Get("diredizar/maxResultSizeChars")), 100000);
  // Definition() is built here without any agent types, so its description takes the same form as
  // the empty set above.
  EXPECT_TRUE(d.Description.contains("No agent types are currently enabled."));
}

}  // namespace
}  // namespace quarn::agenttool
