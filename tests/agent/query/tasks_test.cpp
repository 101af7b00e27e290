#include "agent/query/tasks.h"

#include <gtest/gtest.h>

#include "attachment_fixture.h"

namespace quarn::query {
namespace {

using fixture::DecodedAttachment;

TEST(TodoReminder, ListedItems) {
  const std::string alone = TodoReminder(DecodedAttachment(R"({"type":"todo_reminder","content":[]})"));
  EXPECT_TRUE(alone.starts_with(kTodoReminderOpening));
  EXPECT_TRUE(alone.ends_with("\n"));
  // Numbers come from positions in the input: the second item has no content and is skipped, so
  // the list goes from 1 to 3. The brackets enclose the whole list, not each item.
  EXPECT_EQ(TodoReminder(DecodedAttachment(R"({"type":"todo_reminder","content":[
                {"status":"pending","content":"write tests"},{"status":"done"},{"status":"done","content":"ship"}]})")),
            alone + "\n\nHere are the existing contents of your todo list:\n\n[1. [pending] write tests\n3. [done] ship]");
}

TEST(TaskReminder, NumberedByID) {
  const std::string alone = TaskReminder(DecodedAttachment(R"({"type":"task_reminder"})"));
  EXPECT_TRUE(alone.ends_with("\n"));
  // A string id is read as a number, 2.5 is not whole and prints as 0, and the entry with only an
  // id is left out.
  EXPECT_EQ(TaskReminder(DecodedAttachment(R"({"type":"task_reminder","content":[
                {"id":"7","status":"open","subject":"a"},{"id":2.5,"status":"open","subject":"b"},{"id":3}]})")),
            alone + "\n\nHere are the existing tasks:\n\n#7. [open] a\n#0. [open] b");
}

TEST(TaskStatus, ByStatus) {
  struct Case {
    const char* Attachment;
    const char* Want;
  };
  // Status is matched exactly: "killed" has its own sentence, while "Killed" falls through to the
  // general form, where missing fields leave empty places. A missing status gives no text.
  const Case cases[] = {
      {R"({"type":"task_status"})", ""},
      {R"({"type":"task_status","status":"killed","task_id":"t1","description":"build"})",
       R"(Task "build" (t1) was stopped by the user.)"},
      {R"({"type":"task_status","status":"running","task_id":"t1","description":"build","delta_summary":"half"})",
       R"(Background agent "build" (t1) is still running. Progress: half Do NOT spawn a duplicate. You will be notified when it completes.)"},
      {R"({"type":"task_status","status":"running","task_id":"t1","description":"build","output_file_path":"/o"})",
       R"(Background agent "build" (t1) is still running. Do NOT spawn a duplicate. You will be notified when it completes. You can read partial output at /o.)"},
      {R"({"type":"task_status","status":"completed","task_id":"t1","task_type":"local_bash","description":"build","output_file_path":"/o"})",
       "Task t1 (type: local_bash) (status: completed) (description: build) Read the output file to retrieve the result: /o"},
      {R"({"type":"task_status","status":"Killed","delta_summary":"d"})",
       "Task  (type: ) (status: Killed) (description: ) Delta: d"},
  };
  for (const auto& c : cases) EXPECT_EQ(TaskStatus(DecodedAttachment(c.Attachment)), c.Want) << c.Attachment;
}

}  // namespace
}  // namespace quarn::query
