/*
 * Checks how an attachment message is rendered into the messages put before the model, and the
 * helpers that work on the result. The rendering is chosen by the attachment's type and can give
 * no message, one or several, mostly wrapped in reminder tags. Later helpers mark the source of
 * skill context and number the messages that have no uuid. Other tests cover the detection of
 * newly drained queued commands and the read paths, times and memory paths taken from attachments.
 */
#include "agent/query/loop/attachments.h"

#include <gtest/gtest.h>

#include "agent/query/loop/attachment_state.h"
#include "agent/query/loop/queued.h"
#include "support/json.h"

namespace quarn::loop {
namespace {

using quarn::testing::Parse;

// The function returns a value, so it cannot use ASSERT. A decoding failure is recorded, and the
// test goes on with an empty message.
protocol::ReceivedMessage attachmentMessage(std::string_view attachment) {
  auto m = protocol::DecodeMessage(Parse(R"({"type":"attachment","session_id":"s","uuid":"u1","attachment":)" +
                                         std::string(attachment) + "}"));
  EXPECT_TRUE(m.has_value());
  return m ? std::move(*m) : protocol::ReceivedMessage{};
}

// The texts of the rendered messages, reminder tags taken off.
std::vector<std::string> renderedTexts(std::string_view attachment) {
  std::vector<std::string> out;
  for (const auto& m : buildMutableMessagesForAttachment(attachmentMessage(attachment))) {
    // Rendered messages are expected to be meta and to inherit the attachment's session. A queued
    // user prompt is not meta, so it cannot be checked through this helper.
    EXPECT_TRUE(m.Raw.Get("is_meta").AsBool());
    EXPECT_EQ(m.SessionID, "s");
    const jsonvalue::Value& content = m.Raw.Get("message").Get("content");
    // Content made of blocks is compared as its JSON text.
    std::string text = content.IsString() ? std::string(content.AsString()) : jsonvalue::Stringify(content);
    constexpr std::string_view open = "<system-reminder>\n", close = "\n</system-reminder>";
    // The tags are removed when both are there; other text is kept whole, so untagged renderings
    // can be compared too.
    if (text.starts_with(open) && text.ends_with(close)) {
      text = text.substr(open.size(), text.size() - open.size() - close.size());
    }
    out.push_back(std::move(text));
  }
  return out;
}

using Texts = std::vector<std::string>;

TEST(BuildMutableMessagesForAttachment, InlineRows) {
  struct Case {
    const char* Attachment;
    // An empty list means that the attachment renders no message at all.
    Texts Want;
  };
  // Type names match exactly, so "FILE" and " file" render nothing. A successful hook is shown for
  // SessionStart and UserPromptSubmit but not for PostToolUse. If both spellings of a flag are
  // present, the camelCase one decides: isInitial as the text "true" is not a boolean, so the
  // agent list is announced as new despite is_initial. Missing numbers show as 0. An output budget
  // is printed when its key exists, even with the value 0, as in "12,345 / 0". Dollar amounts are
  // not grouped, and a date change without a date is dropped.
  const Case cases[] = {
      {R"({"type":"FILE","filename":"/a","content":{"type":"text","file":{"content":"x"}}})", {}},
      {R"({"type":" file","filename":"/a","content":{"type":"text","file":{"content":"x"}}})", {}},
      {R"({"type":"max_turns_reached","max_turns":3})", {}},
      {R"({"type":"structured_output","data":{}})", {}},
      {R"({"type":"no_such_type","content":"x"})", {}},
      {R"({"type":"hook_success","hook_event":"PostToolUse","content":"ok"})", {}},
      {R"({"type":"hook_success","hook_event":"SessionStart","hook_name":"SessionStart:startup","message":"  ok "})",
       {"SessionStart:startup hook success: ok"}},
      {R"({"type":"hook_success","hook_event":"UserPromptSubmit","content":"c"})", {"UserPromptSubmit hook success: c"}},
      {R"({"type":"hook_stopped_continuation","hook_name":"Stop"})", {"Stop hook stopped continuation:"}},
      {R"({"type":"hook_additional_context","hook_name":"H","content":["a"," ","b"]})",
       {"H hook additional context: a\nb"}},
      {R"({"type":"hook_system_message","message":"m"})", {"m"}},
      {R"({"type":"critical_system_reminder","content":" be careful "})", {"be careful"}},
      {R"({"type":"auto_mode_exit"})",
       {"## Exited Auto Mode\n\nYou have exited auto mode. The user may now want to interact more directly. You "
        "should ask clarifying questions when the approach is ambiguous rather than making assumptions."}},
      {R"({"type":"skill_listing","content":"- a: does a"})",
       {"The following skills are available for use with the Skill tool:\n\n- a: does a"}},
      {R"({"type":"invoked_skills","skills":[{"name":"a","content":"A"},{"name":"b","content":"B"}]})",
       {"The following skills were invoked in this session. Continue to follow these guidelines:\n\n"
        "### Skill: a\n\nA\n\n---\n\n### Skill: b\n\nB"}},
      {R"({"type":"agent_mention","agent_type":"reviewer"})",
       {"The user has expressed a desire to invoke the agent \"reviewer\". Please invoke the agent "
        "appropriately, passing in the required context to it."}},
      {R"({"type":"agent_listing_delta","addedLines":["- a"],"isInitial":"true","is_initial":true,"showConcurrencyNote":true})",
       {"New agent types are now available for the Agent tool:\n- a"}},
      {R"({"type":"agent_listing_delta","addedLines":["- a"],"is_initial":true,"show_concurrency_note":true})",
       {"Available agent types for the Agent tool:\n- a\n\nLaunch multiple agents concurrently whenever "
        "possible, to maximize performance; to do that, use a single message with multiple tool uses."}},
      {R"({"type":"agent_listing_delta","removedTypes":["a","b"],"isInitial":true})",
       {"The following agent types are no longer available:\n- a\n- b"}},
      {R"({"type":"deferred_tools_delta"})", {}},
      {R"({"type":"deferred_tools_delta","addedLines":["T1"],"removedNames":["T2"]})",
       {"The following deferred tools are now available via ToolSearch:\nT1\n\nThe following deferred tools are no "
        "longer available (their MCP server disconnected). Do not search for them — ToolSearch will return no "
        "match:\nT2"}},
      {R"({"type":"mcp_instructions_delta"})", {}},
      {R"({"type":"mcp_instructions_delta","removedNames":["srv"]})",
       {"The following MCP servers have disconnected. Their instructions above no longer apply:\nsrv"}},
      {R"({"type":"output_style","style_name":"Explanatory"})",
       {"Explanatory output style is active. Remember to follow the specific guidelines for this style."}},
      {R"({"type":"budget_usd","used":1.5,"total":"10"})", {"USD budget: $1.5/$10; $0 remaining"}},
      {R"({"type":"token_usage","used":1234})", {"Token usage: 1,234/0; 0 remaining"}},
      {R"({"type":"output_token_usage","turn":12345,"session":1234})",
       {"Output tokens — turn: 12,345 · session: 1,234"}},
      {R"({"type":"output_token_usage","turn":12345,"session":1234,"budget":0})",
       {"Output tokens — turn: 12,345 / 0 · session: 1,234"}},
      {R"({"type":"output_token_usage","turn":-9223372036854775808})",
       {"Output tokens — turn: -9,223,372,036,854,775,808 · session: 0"}},
      {R"({"type":"date_change","new_date":"2026-12-16"})",
       {"The date has changed. Today's date is now 2026-12-16. DO NOT mention this to the user explicitly "
        "because they are already aware."}},
      {R"({"type":"date_change"})", {}},
      {R"({"type":"deepthink_effort","level":"high"})",
       {"The user has requested reasoning effort level: high. Apply this to the current turn."}},
  };
  for (const auto& c : cases) EXPECT_EQ(renderedTexts(c.Attachment), c.Want) << c.Attachment;
}

TEST(BuildMutableMessagesForAttachment, RendererRows) {
  struct Case {
    const char* Attachment;
    size_t Messages;
    // Comparing the opening is enough here to show which renderer was picked, without repeating
    // its long text.
    const char* Opening;  // of the first text
  };
  // A file or directory is shown as a tool call followed by its result, hence two messages.
  // Relevant memories give one message per memory, and an asynchronous hook response gives one for
  // the system message and one for the context. Missing fields render as empty text, as in Task ""
  // ().
  const Case cases[] = {
      {R"({"type":"file","filename":"/a","content":{"type":"text","file":{"content":"x"}}})", 2,
       "Called the Read tool"},
      {R"({"type":"directory","path":"/d","content":"x"})", 2, "Called the Bash tool"},
      {R"({"type":"pdf_reference","filename":"/d.pdf","page_count":2,"file_size":9})", 1, "PDF file: /d.pdf"},
      {R"({"type":"edited_text_file","filename":"/f","snippet":"s"})", 1, "Note: /f was modified"},
      {R"({"type":"opened_file_in_ide","filename":"/f"})", 1, "The user opened the file /f"},
      {R"({"type":"selected_lines_in_ide","filename":"/f","line_start":1,"line_end":2,"content":"x"})", 1,
       "The user selected the lines 1 to 2"},
      {R"({"type":"compact_file_reference","filename":"/f"})", 1, "Note: /f was read before"},
      {R"({"type":"diagnostics","files":[{"uri":"/a","diagnostics":[{"message":"m"}]}]})", 1, "<new-diagnostics>"},
      {R"({"type":"mcp_resource","server":"s","uri":"u"})", 1, "<mcp-resource server=\"s\""},
      {R"({"type":"nested_memory","content":{"path":"/m","content":"c"}})", 1, "Contents of /m:"},
      {R"({"type":"relevant_memories","memories":[{"header":"a","content":"1"},{"header":"b","content":"2"},
          {"header":"c","content":"3"}]})", 3, "a\n\n1"},
      {R"({"type":"hook_blocking_error","hook_name":"H","message":"m"})", 1, "H hook blocking error: m"},
      {R"({"type":"async_hook_response","response":{"systemMessage":"a","hookSpecificOutput":{"additionalContext":"b"}}})",
       2, "a"},
      {R"({"type":"plan_mode","plan_file_path":"/p"})", 1, "Plan mode is active."},
      {R"({"type":"plan_mode_reentry","plan_file_path":"/p"})", 1, "## Re-entering Plan Mode"},
      {R"({"type":"plan_mode_exit"})", 1, "## Exited Plan Mode"},
      {R"({"type":"plan_file_reference","plan_file_path":"/p","plan_content":"c"})", 1, "A plan file exists"},
      {R"({"type":"auto_mode"})", 1, "## Auto Mode Active"},
      {R"({"type":"verify_plan_reminder"})", 1, "You have completed implementing the plan."},
      {R"({"type":"task_status","status":"killed"})", 1, "Task \"\" () was stopped by the user."},
      {R"({"type":"task_reminder"})", 1, "The task tools haven't been used recently"},
      {R"({"type":"todo_reminder"})", 1, "The TodoWrite tool hasn't been used recently"},
      {R"({"type":"skill_discovery","skills":[{"name":"a","description":"d"}]})", 1, "Skills relevant to your task:"},
      {R"({"type":"compaction_reminder"})", 1, "Auto-compact is enabled."},
  };
  for (const auto& c : cases) {
    const Texts texts = renderedTexts(c.Attachment);
    // This must stop the test on a mismatch, because the next line reads the first text and an
    // empty list has none.
    ASSERT_EQ(texts.size(), c.Messages) << c.Attachment;
    EXPECT_TRUE(texts[0].starts_with(c.Opening)) << texts[0];
  }
}

TEST(BuildMutableMessagesForAttachment, QueuedCommands) {
  auto user = buildMutableMessagesForAttachment(
      attachmentMessage(R"({"type":"queued_command","prompt":"also this","source_uuid":"q1"})"));
  ASSERT_EQ(user.size(), 1u);
  // A prompt typed by the user counts as a real user message, so it lacks the meta flag that the
  // channel message below carries.
  EXPECT_FALSE(user[0].Raw.Has("is_meta"));
  // The source_uuid of the queued command wins over the attachment's own uuid, u1.
  EXPECT_EQ(user[0].UUID, "q1");
  EXPECT_EQ(jsonvalue::StringValue(user[0].Raw.Get("message").Get("content")),
            "<system-reminder>\nThe user sent a new message while you were working:\nalso this\n\nIMPORTANT: "
            "After completing your current task, you MUST address the user's message above. Do not ignore "
            "it.\n</system-reminder>");
  // A prompt made of blocks keeps its image as a separate block, while the text goes into the
  // reminder.
  auto channel = buildMutableMessagesForAttachment(attachmentMessage(
      R"({"type":"queued_command","origin":{"kind":"channel"},"prompt":[{"type":"text","text":"hi"},
          {"type":"image","data":"QQ==","mime_type":"image/png"},"x"]})"));
  ASSERT_EQ(channel.size(), 1u);
  EXPECT_TRUE(channel[0].Raw.Get("is_meta").AsBool());
  const std::string blocks = jsonvalue::Stringify(channel[0].Raw.Get("message").Get("content"));
  // The content was turned into JSON text, where a newline is written as backslash and n. The raw
  // string literal matches those two characters, not a line break.
  EXPECT_NE(blocks.find(R"(A message arrived from an external channel while you were working:\nhi)"), std::string::npos)
      << blocks;
  // The keys come out in sorted order, not in the order of the input.
  EXPECT_NE(blocks.find(R"({"data":"QQ==","mime_type":"image/png","type":"image"})"), std::string::npos) << blocks;
  // The command mode is matched without regard to case.
  auto task = buildMutableMessagesForAttachment(
      attachmentMessage(R"({"type":"queued_command","command_mode":"Task-Notification","prompt":"done"})"));
  ASSERT_EQ(task.size(), 1u);
  EXPECT_EQ(jsonvalue::StringValue(task[0].Raw.Get("message").Get("content")),
            "<system-reminder>\nA background agent completed a task:\ndone\n</system-reminder>");
  // A blank prompt must not produce a reminder with nothing in it.
  EXPECT_TRUE(buildMutableMessagesForAttachment(attachmentMessage(R"({"type":"queued_command","prompt":" "})")).empty());
}

TEST(HasNewQueuedCommandDrainMessage, NewByUUIDOrPosition) {
  // The helper gives each attachment message the uuid u1, which the comparisons below rely on.
  const auto queued = attachmentMessage(R"({"type":"queued_command","prompt":"x"})");
  const auto plain = attachmentMessage(R"({"type":"plan_mode"})");
  // This message has no uuid and is not an attachment; it is recognised as a drained command by
  // the opening of its reminder text.
  auto reminder = protocol::DecodeMessage(Parse(
      R"({"type":"user","is_meta":true,"message":{"role":"user","content":"<system-reminder>\nThe user sent a new message while you were working:\nx\n</system-reminder>"}})"));
  ASSERT_TRUE(reminder.has_value());
  using List = std::vector<protocol::ReceivedMessage>;
  EXPECT_TRUE(hasNewQueuedCommandDrainMessage({}, List{queued}));
  // The same uuid is already in the earlier list, so the command is not new.
  EXPECT_FALSE(hasNewQueuedCommandDrainMessage(List{queued}, List{queued}));
  EXPECT_FALSE(hasNewQueuedCommandDrainMessage({}, List{plain}));
  // Without a uuid the position decides. The earlier list has one message, so index 1 lies beyond
  // its end and is new.
  EXPECT_TRUE(hasNewQueuedCommandDrainMessage(List{plain}, List{plain, *reminder}));
  // Here the reminder stands at index 0 while the earlier list had two messages, so it counts as
  // already seen.
  EXPECT_FALSE(hasNewQueuedCommandDrainMessage(List{plain, plain}, List{*reminder, plain}));
}

TEST(MarkReinjectedAttachmentSource, SkillContextOnly) {
  auto built = buildMutableMessagesForAttachment(attachmentMessage(R"({"type":"skill_listing","content":"x"})"));
  // The type is trimmed before it is compared and stored.
  auto marked = markReinjectedAttachmentSource(" skill_listing ", built);
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(jsonvalue::StringValue(marked[0].Raw.Get("source_attachment_type")), "skill_listing");
  // The marks go on copies, so the list passed in stays unmarked and can be used again below.
  EXPECT_FALSE(built[0].Raw.Has("source_attachment_type"));
  // Types that are not skill context come back without a mark.
  auto file = markReinjectedAttachmentSource("file", built);
  EXPECT_FALSE(file[0].Raw.Has("source_attachment_type"));
}

TEST(AssignInternalMutableMessageUUIDs, NumbersMessagesWithoutUUID) {
  auto built = buildMutableMessagesForAttachment(
      attachmentMessage(R"({"type":"relevant_memories","memories":[{"header":"a","content":"1"},{"header":"b","content":"2"}]})"));
  // The parent uuid is trimmed and the numbering starts at one, giving u1-internal-1 and
  // u1-internal-2.
  auto numbered = AssignInternalMutableMessageUUIDs(" u1 ", built);
  ASSERT_EQ(numbered.size(), 2u);
  EXPECT_EQ(numbered[0].UUID, "u1-internal-1");
  // The uuid has to be set in the raw JSON as well as in the field, or the two views of the
  // message would disagree.
  EXPECT_EQ(jsonvalue::StringValue(numbered[1].Raw.Get("uuid")), "u1-internal-2");
  // With a blank parent the messages stay without a uuid; a bare "-internal-1" would be the same
  // for different attachments.
  EXPECT_TRUE(AssignInternalMutableMessageUUIDs(" ", built)[0].UUID.empty());
}

TEST(AttachmentState, ReadPathsTimesAndMemoryPaths) {
  auto file = attachmentMessage(
      R"({"type":"file","filename":" a.txt ","mtime":"42","content":{"type":"text","file":{"filePath":"a.txt","mTime":7}}})");
  // The outer filename and the inner filePath name the same file once trimmed, so the path is
  // listed once.
  EXPECT_EQ(extractAttachmentReadPaths(*file.Attachment()), (std::vector<std::string>{"a.txt"}));
  // The outer mtime is tried first and may be numeric text, so 42 wins over the inner 7.
  EXPECT_EQ(extractAttachmentReadMTime(*file.Attachment(), "a.txt"), 42);
  auto fraction = attachmentMessage(
      R"({"type":"file","filename":"a.txt","mtime":1.5,"content":{"type":"text","file":{"filePath":"b.txt","mTime":7}}})");
  EXPECT_EQ(extractAttachmentReadPaths(*fraction.Attachment()), (std::vector<std::string>{"a.txt", "b.txt"}));
  // An mtime of 1.5 is not a whole number and is passed over, which leaves the inner 7.
  EXPECT_EQ(extractAttachmentReadMTime(*fraction.Attachment(), "a.txt"), 7);
  // A blank path has no read time, whatever the attachment carries.
  EXPECT_EQ(extractAttachmentReadMTime(*fraction.Attachment(), " "), 0);
  auto pdf = attachmentMessage(R"({"type":"pdf_reference","file_path":"/d.pdf"})");
  EXPECT_EQ(extractAttachmentReadPaths(*pdf.Attachment()), (std::vector<std::string>{"/d.pdf"}));
  auto plan = attachmentMessage(R"({"type":"plan_file_reference","plan_file_path":"/p.md"})");
  EXPECT_EQ(extractAttachmentReadPaths(*plan.Attachment()), (std::vector<std::string>{"/p.md"}));

  auto memories = attachmentMessage(R"({"type":"relevant_memories","memories":[
      {"header":"Memory path=\"m.md\" saved","path":"m.md"},{"path":" n.md "},"x"]})");
  // The path in the first memory's header equals its path field and is listed once. The second is
  // trimmed, and the entry that is not an object is skipped.
  EXPECT_EQ(extractAttachmentMemoryPaths(*memories.Attachment()), (std::vector<std::string>{"m.md", "n.md"}));
  auto nested = attachmentMessage(R"({"type":"nested_memory","path":"/k","content":{"content":"c"}})");
  // The content names no path, so the one on the attachment itself is used.
  EXPECT_EQ(extractAttachmentMemoryPaths(*nested.Attachment()), (std::vector<std::string>{"/k"}));
  // The header path must be in double quotes and is trimmed. A missing closing quote or no quotes
  // at all gives an empty result instead of a guess.
  EXPECT_EQ(extractMemoryPathFromHeader(R"(  path=" /a/b " x)"), "/a/b");
  EXPECT_EQ(extractMemoryPathFromHeader(R"(path="open)"), "");
  EXPECT_EQ(extractMemoryPathFromHeader("path=/a"), "");
}

}  // namespace
}  // namespace quarn::loop
