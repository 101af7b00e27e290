// The host-extension tools that hand work to the user or the host and keep
// records: Workflow, SendUserMessage, SendUserFile and Monitor, against
// recording callbacks.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "protocol/jsonvalue/accessors.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "tool/builtin/hostext/monitor/run.h"
#include "tool/builtin/hostext/senduserfile/run.h"
#include "tool/builtin/hostext/sendusermessage/run.h"
#include "tool/builtin/hostext/workflow/run.h"

namespace quarn::hostext {
namespace {

using testing::Json;
using testing::Obj;

tool::Request userCall(std::string name, std::string_view input) {
  tool::Request r;
  r.Name = std::move(name);
  r.ToolUseID = "toolu_9";
  r.AssistantUUID = "asst-1";
  r.Input = Obj(input);
  return r;
}

std::string firstText(const platform::Result<tool::Result>& r) {
  if (!r || r->Content.empty()) return "";
  return r->Content[0].Text;
}

struct RecordedTasks {
  std::map<std::string, std::vector<jsonvalue::Object>> writes;
  workflow::TaskFunctions functions(std::string id = "wabc12345") {
    workflow::TaskFunctions f;
    f.NewTaskID = [id] { return id; };
    f.OutputPath = [](const std::string& task) { return "/tasks/" + task + ".output"; };
    f.PutTask = [this](const std::string& task, const jsonvalue::Object& record) { writes[task].push_back(record); };
    return f;
  }
};

TEST(WorkflowTest, BadInputAndAMissingRunnerRegisterNothing) {
  RecordedTasks tasks;
  workflow::WorkflowRunner runner = [](const platform::Context&, const protocol::WorkflowRunRequest&)
      -> platform::Result<protocol::WorkflowRunResult> { return protocol::WorkflowRunResult{}; };
  struct Case {
    const char* input;
    const char* message;
    bool withRunner;
  } cases[] = {
      {R"({"name":"n","owner":1})", R"(unrecognized input field "owner")", true},
      {R"({"name":5})", "name must be a string", true},
      {R"({"summary":null})", "summary must be a string", true},
      {R"({"metadata":null})", "metadata must be an object", true},
      {R"({"steps":"one"})", "steps must be an array", true},
      {R"({"name":"n"})", "Workflow runner is not available", false},
  };
  for (const Case& c : cases) {
    auto r = workflow::Run(platform::Context::Background(), c.withRunner ? runner : nullptr, tasks.functions(), "/w",
                           userCall("Workflow", c.input));
    EXPECT_TRUE(r->IsError) << c.input;
    EXPECT_EQ(firstText(r), c.message) << c.input;
  }
  EXPECT_TRUE(tasks.writes.empty());
}

TEST(WorkflowTest, TheRecordFollowsTheRunnersAnswer) {
  RecordedTasks tasks;
  std::vector<protocol::WorkflowRunRequest> seen;
  platform::Result<protocol::WorkflowRunResult> answer = protocol::WorkflowRunResult{};
  workflow::WorkflowRunner runner = [&](const platform::Context&, const protocol::WorkflowRunRequest& r) {
    seen.push_back(r);
    // While the runner works the task is registered and pending.
    EXPECT_EQ(tasks.writes[r.WorkflowID].size(), 1u);
    EXPECT_EQ(tasks.writes[r.WorkflowID].back().Get("status").AsString(), "pending");
    return answer;
  };
  auto r = workflow::Run(platform::Context::Background(), runner, tasks.functions(), " /w ",
                         userCall("Workflow", R"({"steps":["write", "  ", 7, {"id":"s"}],"metadata":{"k":1}})"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Name, "workflow");
  EXPECT_EQ(seen[0].WorkingDirectory, "/w");
  EXPECT_EQ(seen[0].OutputFile, "/tasks/wabc12345.output");
  EXPECT_EQ(Json(seen[0].Steps),
            R"([{"description":"write","index":0,"status":"pending"},{"description":"7","index":2,"status":"pending"},{"id":"s"}])");
  EXPECT_FALSE(r->IsError);
  EXPECT_EQ(firstText(r), "Workflow completed: wabc12345\n\nWorkflow execution completed");
  const jsonvalue::Object last = tasks.writes["wabc12345"].back();
  EXPECT_EQ(last.Get("type").AsString(), "local_workflow");
  EXPECT_EQ(last.Get("status").AsString(), "completed");
  EXPECT_TRUE(last.Has("end_time"));
  EXPECT_TRUE(last.Get("created_at").AsString().ends_with("Z"));
  EXPECT_EQ(Json(last.Get("metadata")), R"({"k":1})");
  EXPECT_EQ(Json(r->StructuredOutput.Get("workflow")), Json(last));

  answer = protocol::WorkflowRunResult{.Status = "running"};
  r = workflow::Run(platform::Context::Background(), runner, tasks.functions("w2"), "", userCall("Workflow", R"({"steps":null})"));
  EXPECT_EQ(firstText(r), "Workflow registered: w2");
  EXPECT_FALSE(r->IsError);
  EXPECT_FALSE(tasks.writes["w2"].back().Has("end_time"));
  EXPECT_TRUE(tasks.writes["w2"].back().Get("steps").IsAbsent());

  answer = protocol::WorkflowRunResult{
      .Content = {protocol::ResultContentBlock{.Text = "partial", .Type = "text"}}, .Metadata = Obj(R"({"runner":" ci "})"),
      .Status = "error"};
  r = workflow::Run(platform::Context::Background(), runner, tasks.functions("w3"), "", userCall("Workflow", "{}"));
  EXPECT_TRUE(r->IsError);
  EXPECT_EQ(firstText(r), "partial");
  EXPECT_EQ(r->StructuredOutput.Get("runner").AsString(), "ci");
  EXPECT_EQ(Json(tasks.writes["w3"].back().Get("content")), R"([{"text":"partial","type":"text"}])");

  answer = std::unexpected(platform::Error("runner: crashed"));
  r = workflow::Run(platform::Context::Background(), runner, tasks.functions("w4"), "", userCall("Workflow", "{}"));
  EXPECT_TRUE(r->IsError);
  EXPECT_EQ(firstText(r), "Workflow failed: w4\n\nrunner: crashed");
  EXPECT_EQ(tasks.writes["w4"].back().Get("status").AsString(), "failed");
  EXPECT_EQ(tasks.writes["w4"].back().Get("error").AsString(), "runner: crashed");

  // Without an id from the callback the id is the UTC time stamp.
  workflow::TaskFunctions noID = tasks.functions();
  noID.NewTaskID = [] { return std::string(); };
  answer = protocol::WorkflowRunResult{};
  r = workflow::Run(platform::Context::Background(), runner, noID, "", userCall("Workflow", "{}"));
  const std::string id(r->StructuredOutput.Get("workflow_id").AsString());
  EXPECT_TRUE(id.starts_with("workflow-")) << id;
  EXPECT_EQ(id.size(), std::string("workflow-20060102-150405").size()) << id;
}

TEST(SendUserMessageTest, ChecksComeBeforeTheHandlerAndItsAnswerIsShaped) {
  int resolved = 0;
  sendusermessage::AttachmentResolver resolver = [&](const platform::Context&, const std::vector<std::string>& paths)
      -> platform::Result<jsonvalue::List> {
    ++resolved;
    jsonvalue::List out = jsonvalue::List::New();
    for (const std::string& p : paths) out.Append(jsonvalue::Object{{"path", "/w/" + p}});
    return out;
  };
  std::vector<protocol::UserMessageRequest> seen;
  platform::Result<protocol::UserMessageResult> answer = protocol::UserMessageResult{};
  sendusermessage::UserMessageHandler handler = [&](const platform::Context&, const protocol::UserMessageRequest& r) {
    seen.push_back(r);
    return answer;
  };
  struct Case {
    const char* input;
    const char* message;
    bool withHandler;
  } cases[] = {
      {R"({"message":"m","status":"normal","x":1})", R"(unrecognized input field "x")", true},
      {R"({"message":5,"status":"normal"})", "missing required message", true},
      {R"({"message":"m","status":""})", "missing required status", true},
      {R"({"message":"m","status":"Normal"})", "status must be one of: normal, proactive", true},
      {R"({"message":"m","status":"normal","attachments":["a",1]})", "attachments must be an array of strings", true},
      // The handler check comes before the attachments.
      {R"({"message":"m","status":"normal","attachments":["a",1]})", "SendUserMessage requires a user message handler",
       false},
  };
  for (const Case& c : cases) {
    auto r = sendusermessage::Run(platform::Context::Background(), resolver, c.withHandler ? handler : nullptr, "/w",
                                  userCall("SendUserMessage", c.input));
    EXPECT_TRUE(r->IsError) << c.input;
    EXPECT_EQ(firstText(r), c.message) << c.input;
  }
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(resolved, 0);

  auto r = sendusermessage::Run(platform::Context::Background(), resolver, handler, "/w",
                                userCall("SendUserMessage", R"({"message":"","status":"proactive","attachments":["log.txt"]})"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Status, "proactive");
  EXPECT_EQ(seen[0].ToolName, "SendUserMessage");
  EXPECT_EQ(Json(seen[0].Attachments), R"([{"path":"/w/log.txt"}])");
  EXPECT_EQ(seen[0].SentAt.size(), std::string("2006-01-02T15:04:05.000Z").size());
  EXPECT_EQ(firstText(r), "Message delivered to user. (1 attachment included)");
  EXPECT_FALSE(r->StructuredOutput.Has("delivered"));
  EXPECT_TRUE(r->StructuredOutput.Get("handler_accepted").AsBool());
  EXPECT_EQ(Json(r->Metadata), R"({"status":"proactive"})");

  answer = protocol::UserMessageResult{.Delivered = false, .Message = " queued ", .Metadata = Obj(R"({"handler":"app"})")};
  r = sendusermessage::Run(platform::Context::Background(), resolver, handler, "",
                           userCall("SendUserMessage", R"({"message":"hi","status":"normal","attachments":null})"));
  EXPECT_EQ(firstText(r), "queued");
  EXPECT_FALSE(r->StructuredOutput.Get("delivered").AsBool());
  EXPECT_TRUE(r->StructuredOutput.Has("delivered"));
  EXPECT_EQ(r->StructuredOutput.Get("handler").AsString(), "app");

  answer = std::unexpected(platform::Error("ui: closed"));
  r = sendusermessage::Run(platform::Context::Background(), resolver, handler, "",
                           userCall("SendUserMessage", R"({"message":"hi","status":"normal"})"));
  EXPECT_TRUE(r->IsError);
  EXPECT_EQ(firstText(r), "SendUserMessage handler failed: ui: closed");
  EXPECT_EQ(r->StructuredOutput.Get("delivery_status").AsString(), "handler_failed");
}

TEST(SendUserFileTest, PathsAreResolvedCheckedGuardedAndUploaded) {
  testing::TempDir dir;
  dir.WriteFile("notes.txt", "hello");
  dir.WriteFile("shot.png", "png");
  std::vector<protocol::UserMessageAttachmentUploadRequest> uploads;
  platform::Result<std::string> uuid = std::string(" file-1 ");
  senduserfile::UserMessageAttachmentUploader uploader = [&](const platform::Context&,
                                                            const protocol::UserMessageAttachmentUploadRequest& r) {
    uploads.push_back(r);
    return uuid;
  };
  auto run = [&](std::string_view input, const senduserfile::PathGuard& guard = nullptr,
                 const senduserfile::UserMessageAttachmentUploader& up = nullptr) {
    return senduserfile::Run(platform::Context::Background(), up ? up : uploader, guard, dir.str(),
                             userCall("SendUserFile", input));
  };
  auto r = run(R"({"file_path":"notes.txt","description":"n"})");
  EXPECT_FALSE(r->IsError);
  EXPECT_EQ(firstText(r), "File sent: " + dir.Join("notes.txt").string());
  EXPECT_EQ(Json(r->StructuredOutput),
            R"({"file_path":")" + dir.Join("notes.txt").string() + R"(","file_uuid":"file-1","sent":true,"size":5})");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_FALSE(uploads[0].IsImage);
  r = run(R"({"file_path":"./sub/../shot.png"})");
  EXPECT_TRUE(uploads.back().IsImage);
  EXPECT_EQ(uploads.back().Path, dir.Join("shot.png").string());

  struct Case {
    const char* input;
    std::string error;
  } cases[] = {
      {R"({"file_path":""})", "Path is not a file."},
      {R"({"file_path":"missing.txt"})", "File does not exist or is not readable."},
  };
  for (const Case& c : cases) {
    r = run(c.input);
    EXPECT_FALSE(r->IsError) << c.input;
    EXPECT_FALSE(r->StructuredOutput.Get("sent").AsBool()) << c.input;
    EXPECT_EQ(r->StructuredOutput.Get("error").AsString(), c.error) << c.input;
  }
  uuid = std::string("  ");
  r = run(R"({"file_path":"notes.txt"})");
  EXPECT_EQ(r->StructuredOutput.Get("error").AsString(), "Attachment upload failed.");
  EXPECT_EQ(jsonvalue::Int64Value(r->StructuredOutput.Get("size")), 5);

  r = senduserfile::Run(platform::Context::Background(), nullptr, nullptr, dir.str(),
                        userCall("SendUserFile", R"({"file_path":"notes.txt"})"));
  EXPECT_EQ(r->StructuredOutput.Get("error").AsString(), "SendUserFile requires an attachment uploader.");
  for (const char* bad : {R"({})", R"({"file_path":1})", R"({"file_path":"a","x":1})", R"({"file_path":"a","description":2})"}) {
    EXPECT_TRUE(run(bad)->IsError) << bad;
  }

  // A refused path is reported as unreadable and never uploaded.
  const size_t before = uploads.size();
  r = run(R"({"file_path":"notes.txt"})", [](const std::string&) { return std::optional<std::string>("File does not exist or is not readable."); });
  EXPECT_EQ(uploads.size(), before);
  EXPECT_FALSE(r->StructuredOutput.Get("sent").AsBool());
  EXPECT_EQ(r->StructuredOutput.Get("error").AsString(), "File does not exist or is not readable.");
  EXPECT_EQ(senduserfile::ResolvePath("~/x.png", "/w"), (std::filesystem::path(std::getenv("HOME")) / "x.png").string());
}

TEST(MonitorTest, TheCommandBecomesABackgroundBashRequest) {
  std::vector<tool::Request> seen;
  platform::Result<tool::Result> started = tool::Result{};
  hostext::monitor::BackgroundBashRunner runner = [&](const platform::Context&, const tool::Request& r) {
    seen.push_back(r);
    return started;
  };
  auto run = [&](std::string_view input) {
    return monitor::Run(platform::Context::Background(), runner, userCall("Monitor", input));
  };
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {R"({"command":"tail -f x","description":"   "})", "Monitor description cannot be empty."},
      {R"({"command":"tail -f x"})", "Monitor description cannot be empty."},
      {R"({})", "Monitor command cannot be empty."},
      {R"({"command":5,"description":"d"})", "command must be a string"},
      {R"({"command":"c","description":"d","timeout":1})", R"(unrecognized input field "timeout")"},
  };
  for (const Case& c : cases) {
    auto r = run(c.input);
    EXPECT_TRUE(r->IsError) << c.input;
    EXPECT_EQ(firstText(r), c.message) << c.input;
  }
  EXPECT_TRUE(seen.empty());

  started->StructuredOutput = Obj(R"({"backgroundTaskId":" monitor-1 ","outputFile":"/t/monitor-1.output"})");
  auto r = run(R"({"command":"tail -f log","description":"log","_permission_mode":"plan"})");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Name, "Bash");
  EXPECT_EQ(seen[0].ToolUseID, "toolu_9");
  EXPECT_EQ(Json(seen[0].Input),
            R"({"_permission_mode":"plan","command":"tail -f log","description":"log","run_in_background":true})");
  EXPECT_FALSE(r->IsError);
  EXPECT_EQ(firstText(r), "Monitor started (task monitor-1). Output file: /t/monitor-1.output");
  EXPECT_EQ(Json(r->StructuredOutput), R"({"output_file":"/t/monitor-1.output","task_id":"monitor-1"})");
  ASSERT_TRUE(run(R"({"command":"c","description":"d"})"));
  EXPECT_EQ(seen.back().Input.size(), 3u);

  started = tool::ErrorResult("Bash: refused");
  r = run(R"({"command":"c","description":"d"})");
  EXPECT_EQ(firstText(r), "Bash: refused");
  started = tool::Result{};
  r = run(R"({"command":"c","description":"d"})");
  EXPECT_EQ(firstText(r), "Monitor background runtime did not return taskId/outputFile");
  r = monitor::Run(platform::Context::Background(), nullptr, userCall("Monitor", R"({"command":"c","description":"d"})"));
  EXPECT_EQ(firstText(r), "Monitor background runtime is not configured");
}

}  // namespace
}  // namespace quarn::hostext
