/*
 * Checks how hook attachments are turned into readable text, covering blocking errors, the hook's
 * display name and asynchronous responses. Each JSON text is decoded by the fixture into an
 * attachment and passed straight to the function under test. Many rows exist for the fallback
 * order between camelCase, snake_case and top-level fields.
 */
#include "agent/query/hooks.h"

#include <gtest/gtest.h>

#include "attachment_fixture.h"

namespace quarn::query {
namespace {

using fixture::DecodedAttachment;

TEST(HookBlockingError, CommandMessageAndName) {
  struct Case {
    const char* Attachment;
    const char* Want;
  };
  // Without an error text the result is empty, even if a command is present. An empty
  // blockingError object gives way to blocking_error, and a plain string there is passed over for
  // content. The command is trimmed before it is quoted, so the newline after say "hi" is gone
  // while its inner quotes are escaped.
  const Case cases[] = {
      {R"({"type":"hook_blocking_error","hook_name":"PreToolUse:Bash",
          "blockingError":{"blockingError":"denied","command":"./check.sh"}})",
       R"(PreToolUse:Bash hook blocking error from command: "./check.sh": denied)"},
      {R"({"type":"hook_blocking_error","hook_name":"Stop","blockingError":{"message":" no "}})",
       "Stop hook blocking error: no"},
      {R"({"type":"hook_blocking_error","hook_name":"Stop","blockingError":{"command":"x"}})", ""},
      {R"({"type":"hook_blocking_error","hook_event":"Stop","blockingError":{},
          "blocking_error":{"blocking_error":"late","cmd":"say \"hi\"\n"}})",
       R"(Stop hook blocking error from command: "say \"hi\"": late)"},
      {R"({"type":"hook_blocking_error","blockingError":"plain","content":"from content"})",
       "Unknown hook blocking error: from content"},
      {R"({"type":"hook_blocking_error","hook_name":"H","message":"m","command":"c"})",
       R"(H hook blocking error from command: "c": m)"},
  };
  for (const auto& c : cases) EXPECT_EQ(HookBlockingError(DecodedAttachment(c.Attachment)), c.Want) << c.Attachment;
  // A blank hook_name counts as missing, so the trimmed hook_event is used.
  EXPECT_EQ(ResolveHookName(DecodedAttachment(R"({"type":"x","hook_name":" ","hook_event":" E "})")), "E");
  EXPECT_EQ(ResolveHookName(protocol::AttachmentMessage{}), "Unknown");
}

TEST(AsyncHookResponse, SystemMessageThenContext) {
  EXPECT_EQ(AsyncHookResponse(DecodedAttachment(R"({"type":"async_hook_response","response":{
                "hookSpecificOutput":{"additionalContext":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}}})")),
            (std::vector<std::string>{"a\nb"}));
  // The system message gets an entry of its own ahead of the context, whereas several context
  // blocks, as above, share one entry.
  EXPECT_EQ(AsyncHookResponse(DecodedAttachment(R"({"type":"async_hook_response","response":{
                "systemMessage":" s ","hookSpecificOutput":{"additionalContext":"c"}}})")),
            (std::vector<std::string>{"s", "c"}));
  EXPECT_TRUE(AsyncHookResponse(DecodedAttachment(R"({"type":"async_hook_response","response":"x"})")).empty());
}

}  // namespace
}  // namespace quarn::query
