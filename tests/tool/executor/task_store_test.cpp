// The task store: its state steps on a TaskState, and the executor's stop,
// finish and delivery with their events.

#include <gtest/gtest.h>

#include <filesystem>

#include <thread>

#include "executor_harness.h"
#include "quarn/protocol/message.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "tool/executor/tasks/task_store.h"

namespace quarn::executor {
namespace {

using testing::Json;
using testing::Obj;

// The id goes into the JSON unescaped, so it must not hold quotes or backslashes. The item has no
// "type", unlike the background tasks in these tests.
jsonvalue::Object item(std::string_view id, std::string_view status = "pending") {
  return Obj(std::string(R"({"id":")") + std::string(id) + R"(","subject":"S)" + std::string(id) +
             R"(","description":"D","status":")" + std::string(status) + R"(","blocks":[],"blockedBy":[]})");
}

// A parse failure is recorded without ending the test, and an empty spec is returned so that
// nothing dereferences a missing value.
tasklist::UpdateSpec spec(std::string_view input) {
  auto parsed = tasklist::parseTaskUpdateInput(Obj(input));
  EXPECT_TRUE(parsed.has_value()) << input;
  return parsed ? *parsed : tasklist::UpdateSpec{};
}

TaskRecord storedRecord(const jsonvalue::Object& stored) { return TaskRecord::FromMap(stored); }

// Values come back as JSON text, so a string keeps its quotes and an absent key reads as null. The
// bare word missing therefore stands only for a task that is not in the store.
std::string field(const TaskState& s, std::string_view id, std::string_view key) {
  auto t = s.snapshot(id);
  return t ? Json(t->storedForm().Get(key)) : "missing";
}

TEST(TaskIDsTest, FormsAndCounters) {
  // A blank prefix falls back to "task". The length is 5 for "task-" plus 32 hex digits, and the
  // scan starts at 5 because the prefix itself has letters outside the hex range.
  const std::string random = newRandomTaskID("  ");
  EXPECT_TRUE(random.starts_with("task-")) << random;
  EXPECT_EQ(random.size(), 5u + 32u);
  EXPECT_EQ(random.find_first_not_of("0123456789abcdef", 5), std::string::npos) << random;
  EXPECT_TRUE(newRandomTaskID("agent").starts_with("agent-"));
  const std::string ts = newTSTaskID('w');
  // The given letter is followed by eight characters, digits or lower-case letters; the scan
  // starts at 1 to skip that letter.
  EXPECT_EQ(ts.size(), 9u);
  EXPECT_EQ(ts.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", 1), std::string::npos) << ts;

  TaskState s;
  for (std::string_view id : {"1", "2", "7"}) s.put(std::string(id), storedRecord(item(id)));
  s.put("bash-9", storedRecord(Obj(R"({"type":"local_shell"})")));
  // The counter is set behind the ids in use. The highest numeric id wins, so 7 gives "8", and
  // "bash-9" does not count as a number.
  s.NextTaskListID = 3;
  EXPECT_EQ(s.nextTaskListID(), "8");
  s.put("8", storedRecord(item("8")));
  s.erase("8");
  // With 8 erased the highest id left is 7, yet the answer is 9: the counter remembers numbers
  // handed out, so a deleted item's id is not reused.
  EXPECT_EQ(s.nextTaskListID(), "9");
  // Numbers a restored list may bring: signed, huge, or not numbers at all.
  s.put("+20", storedRecord(item("+20")));
  // This is the largest signed 64-bit value, which has no successor, and the next id does not fit
  // that type at all. Neither moves the counter, nor does "1e9"; "+20" is read as 20, which gives
  // "21".
  s.put("9223372036854775807", storedRecord(item("9223372036854775807")));
  s.put("99999999999999999999", storedRecord(item("x")));
  s.put("1e9", storedRecord(item("1e9")));
  EXPECT_EQ(s.nextTaskListID(), "21");
}

TEST(TaskEventsTest, EndsUsagePatchesAndNotifications) {
  // A start time of 0 counts as no start: the end time is written, but no duration is worked out
  // from it.
  jsonvalue::Object t = Obj(R"({"start_time":0})");
  markTaskEnded(t, platform::FromUnixMilli(5000));
  EXPECT_EQ(Json(t), R"({"end_time":5000,"start_time":0})");
  // The start time may be stored as a string. Here 5000 - 6000 would give -1000, and the duration
  // is held at 0 instead.
  t = Obj(R"({"start_time":"6000"})");
  markTaskEnded(t, platform::FromUnixMilli(5000));
  EXPECT_EQ(Json(t.Get("duration_ms")), "0");
  // A duration of 0 is still reported when the key is present, whereas a token total of 0 on its
  // own yields null rather than an empty usage object.
  EXPECT_EQ(Json(taskNotificationUsage(Obj(R"({"duration_ms":0})"))), R"({"duration_ms":0})");
  EXPECT_TRUE(taskNotificationUsage(Obj(R"({"total_tokens":0})")).IsNull());

  // The description is trimmed, and a completed status adds is_backgrounded as false. A running
  // status does not add that key, and a snapshot with nothing to report gives null instead of an
  // empty patch.
  EXPECT_EQ(Json(taskUpdatedPatchForSnapshot(Obj(R"({"status":"completed","description":" d ","end_time":9})"))),
            R"({"description":"d","end_time":9,"is_backgrounded":false,"status":"completed"})");
  EXPECT_FALSE(taskUpdatedPatchForSnapshot(Obj(R"({"status":"running"})")).Has("is_backgrounded"));
  EXPECT_TRUE(taskUpdatedPatchForSnapshot(Obj("{}")).IsNull());

  auto event = taskNotificationEvent(
      "bash-1", "completed",
      Obj(R"({"type":"local_shell","command":"ls","metadata":{"tool_use_id":"toolu_9","session_id":"s"},"output_file":"/o"})"));
  // The tool use id and the session id are taken from the nested metadata. With no description in
  // the record, the command serves as the summary.
  EXPECT_EQ(event.ToolUseID, "toolu_9");
  EXPECT_EQ(event.Summary, "ls");
  EXPECT_EQ(event.ChildSessionID, "s");
  EXPECT_EQ(Json(event.Additional), R"({"task_type":"local_shell"})");
}

TEST(TaskStoreTest, UpdatesLinkAndUnlinkItems) {
  TaskState s;
  for (std::string_view id : {"1", "2", "3"}) s.put(std::string(id), storedRecord(item(id)));
  // Background tasks share the store with task-list items, so an update has to tell the two kinds
  // apart.
  s.put("bash-1", storedRecord(Obj(R"({"id":"bash-1","type":"local_shell","status":"running"})")));

  // Of the four blockers only "1" is linked: the blank, the task's own id and the unknown "nine"
  // are dropped. The subject already is "S2", so it is not listed as updated.
  auto state = s.applyUpdate(spec(R"({"taskId":"2","addBlockedBy":["1"," ","2","nine"],"owner":"w1","subject":"S2"})"));
  EXPECT_TRUE(state.Exists);
  EXPECT_EQ(state.UpdatedFields, (std::vector<std::string>{"owner", "blockedBy"}));
  // A link is kept on both sides: adding "1" to the blockedBy of "2" also adds "2" to the blocks
  // of "1". The two lists must change together.
  EXPECT_EQ(field(s, "1", "blocks"), R"(["2"])");
  EXPECT_EQ(field(s, "2", "blockedBy"), R"(["1"])");
  EXPECT_EQ(Json(state.Task.Get("owner")), R"("w1")");
  // Again: nothing grows.
  EXPECT_TRUE(s.applyUpdate(spec(R"({"taskId":"2","addBlockedBy":["1"]})")).UpdatedFields.empty());
  // A task cannot block itself, and "404" is not in the store, so nothing is left to add and no
  // field is reported.
  EXPECT_TRUE(s.applyUpdate(spec(R"({"taskId":"3","addBlocks":["3","404"]})")).UpdatedFields.empty());

  // An empty metadata object still counts as an updated field, unlike a subject that equals the
  // stored one.
  auto meta = s.applyUpdate(spec(R"({"taskId":"3","metadata":{},"status":"in_progress"})"));
  EXPECT_EQ(meta.UpdatedFields, (std::vector<std::string>{"metadata", "status"}));
  EXPECT_EQ(Json(meta.StatusChange), R"({"from":"pending","to":"in_progress"})");

  // Background tasks are never changed by an update.
  EXPECT_FALSE(s.applyUpdate(spec(R"({"taskId":"bash-1","status":"completed"})")).Exists);
  // Exists is false although the record is in the store, so callers cannot take it to mean that
  // the id is unused.
  EXPECT_EQ(field(s, "bash-1", "status"), R"("running")");

  // Deleting applies nothing else and removes the references.
  auto deleted = s.applyUpdate(spec(R"({"taskId":"2","status":"deleted","subject":"new"})"));
  EXPECT_TRUE(deleted.Deleted);
  EXPECT_TRUE(deleted.UpdatedFields.empty());
  EXPECT_EQ(Json(deleted.StatusChange), R"({"from":"pending","to":"deleted"})");
  EXPECT_EQ(field(s, "2", "id"), "missing");
  // The link made by the first update is taken back here, so no item goes on naming a deleted one.
  EXPECT_EQ(field(s, "1", "blocks"), "[]");
}

TEST(TaskStoreTest, ListingsLeaveInternalRecordsOut) {
  TaskState s;
  // The value of the mark decides, not its presence: false leaves the record visible and true
  // hides it.
  s.put("a", storedRecord(Obj(R"({"metadata":{"_internal":false}})")));
  s.put("b", storedRecord(Obj(R"({"metadata":{"_internal":true}})")));
  TaskRecord v1 = storedRecord(Obj("{}"));
  // The record is completed in place with its id, type and internal mark. Two tasks are stored
  // already, so its number is 3.
  s.recordPlanVerification(v1);
  EXPECT_EQ(Json(v1.storedForm()), R"({"_internal":true,"id":"verify-plan-3","type":"plan_verification"})");
  // Three records are stored, but "b" and the verification are internal, which leaves only "a".
  EXPECT_EQ(s.visibleTasks().size(), 1u);

  // A number freed by a deletion is not handed out over a kept verification.
  s.erase("a");
  // Two records remain, so counting alone would give 3 again and overwrite the kept
  // "verify-plan-3". The number moves on to 4.
  TaskRecord v2 = storedRecord(Obj("{}"));
  s.recordPlanVerification(v2);
  EXPECT_EQ(Json(v2.storedForm().Get("id")), R"("verify-plan-4")");
  EXPECT_EQ(s.Tasks.size(), 3u);
}

TEST(TaskStoreTest, MessagesReachTheirTargets) {
  TaskState s;
  // The tasks go in as b, a, c, while the broadcast below returns its targets in id order.
  s.put("b", storedRecord(Obj(R"({"id":"b","type":"local_shell","status":"running"})")));
  s.put("a", storedRecord(Obj(R"({"id":"a","type":"local_agent","name":"helper","status":"completed"})")));
  s.put("c", storedRecord(Obj(R"({"id":"c","status":"deleted"})")));
  // The star reaches the finished agent as well as the running shell; only the deleted "c" is
  // passed over.
  EXPECT_EQ(s.deliverMessage("*", "hi", "sum", "t"), (std::vector<std::string>{"a", "b"}));
  // A target may also be given by its name, and blanks around it are ignored.
  EXPECT_EQ(s.deliverMessage(" helper ", "again", "", "t"), (std::vector<std::string>{"a"}));
  // An agent collects plain texts in pending_messages and its messages key stays unset. The shell
  // task instead gets a full user entry with summary and timestamp.
  EXPECT_EQ(field(s, "a", "pending_messages"), R"(["hi","again"])");
  EXPECT_EQ(field(s, "a", "messages"), "null");
  EXPECT_EQ(field(s, "b", "messages"),
            R"([{"message":{"content":"hi","role":"user"},"summary":"sum","timestamp":"t","type":"user"}])");
  EXPECT_TRUE(s.deliverMessage("nobody", "x", "", "t").empty());
  // A deleted task cannot be reached by its exact id either, though its record is still stored.
  EXPECT_TRUE(s.deliverMessage("c", "x", "", "t").empty());
}

TEST(TaskStoreTest, AStopWinsOverALateCompletion) {
  TaskState s;
  s.put("agent-1", storedRecord(Obj(R"({"id":"agent-1","type":"local_agent","status":"running","start_time":1000,"active_run_id":"run-1"})")));
  s.put("w1", storedRecord(Obj(R"({"id":"w1","type":"local_workflow","status":"running"})")));
  // These two entries make the record look like a live run: a callback that cancels it and an
  // event to wait on. The stop step hands both to its caller.
  s.Cancels["agent-1"] = [] {};
  s.Done["agent-1"] = std::make_shared<platform::Event>();

  TaskStopStep stop = s.stop("agent-1", platform::FromUnixMilli(3000), true);
  ASSERT_TRUE(stop.Found);
  EXPECT_TRUE(stop.Cancel);
  EXPECT_TRUE(stop.Done);
  ASSERT_TRUE(stop.Notify);
  // The two words differ on purpose of use: the notification says "stopped" while the stored
  // record says "killed". Code that compares statuses must use the right one.
  EXPECT_EQ(stop.Notify->Status, "stopped");
  EXPECT_EQ(Json(stop.Snapshot.storedForm().Get("status")), R"("killed")");
  // The stop comes at 3000 and the start was at 1000, hence 2000.
  EXPECT_EQ(Json(stop.Snapshot.storedForm().Get("duration_ms")), "2000");
  EXPECT_FALSE(stop.Snapshot.storedForm().Has("active_run_id"));
  // The stop takes the cancel callback out of the store, so a later stop has none to hand over.
  EXPECT_FALSE(s.Cancels.contains("agent-1"));

  // The run ends after the stop's wait: it neither overwrites nor announces.
  TaskFinishStep late = s.finishRun("agent-1", storedRecord(Obj(R"({"status":"completed","result":"all done"})")),
                                    platform::FromUnixMilli(9000), true);
  EXPECT_FALSE(late.Applied);
  EXPECT_FALSE(late.Notify);
  EXPECT_EQ(field(s, "agent-1", "status"), R"("killed")");
  // The stop wrote this text itself, and the late run's "all done" is dropped along with its
  // status.
  EXPECT_EQ(field(s, "agent-1", "result"), R"("Task stopped")");
  // Although its outcome was refused, the ended run leaves no Done entry behind.
  EXPECT_FALSE(s.Done.contains("agent-1"));

  // A second stop changes nothing and announces nothing.
  TaskStopStep again = s.stop("agent-1", platform::FromUnixMilli(9000), true);
  EXPECT_FALSE(again.Notify);
  EXPECT_FALSE(again.Cancel);

  // Other kinds are killed without a notification or a "notified" mark.
  TaskStopStep workflow = s.stop("w1", platform::FromUnixMilli(3000), true);
  EXPECT_FALSE(workflow.Notify);
  EXPECT_FALSE(workflow.Snapshot.storedForm().Has("notified"));
  // An unknown id is told apart from an ended task by Found, not by an empty snapshot.
  EXPECT_FALSE(s.stop("missing", platform::FromUnixMilli(0), true).Found);
}

TEST(TaskStoreTest, ARunThatEndsFirstIsAnnouncedOnce) {
  TaskState s;
  s.put("bash-1", storedRecord(Obj(R"({"id":"bash-1","type":"local_shell","status":"running"})")));
  // The reverse order of the test above: the run ends first, so its outcome is applied and
  // announced, and the stop that follows finds nothing to kill.
  TaskFinishStep done = s.finishRun("bash-1", storedRecord(Obj(R"({"status":"completed"})")), platform::FromUnixMilli(1), true);
  EXPECT_TRUE(done.Applied);
  ASSERT_TRUE(done.Notify);
  EXPECT_EQ(done.Notify->Status, "completed");
  TaskStopStep stop = s.stop("bash-1", platform::FromUnixMilli(2), true);
  // Stopping an ended task still gives back its snapshot, with the status it ended with.
  EXPECT_EQ(Json(stop.Snapshot.storedForm().Get("status")), R"("completed")");
  EXPECT_FALSE(stop.Notify);
}

TEST(TaskRuntimeTest, AStopSendsItsEventsOnceWhateverTheCallersContext) {
  std::vector<protocol::TaskNotificationEvent> notes;
  std::vector<protocol::TaskUpdatedEvent> updates;
  Config config;
  // The handlers write to vectors declared before the harness. Those are destroyed after it, so
  // the references hold for as long as the harness exists.
  config.Lifecycle.TaskNotificationHandler = [&](const platform::Context&, const protocol::TaskNotificationEvent& e) {
    notes.push_back(e);
  };
  config.Lifecycle.TaskUpdatedHandler = [&](const platform::Context&, const protocol::TaskUpdatedEvent& e) {
    updates.push_back(e);
  };
  Harness h(config);
  h.rt->tasks().put("bash-1", Obj(R"({"id":"bash-1","type":"local_shell","status":"running","command":"sleep 9"})"));
  // The events go out even for a caller whose context is already done.
  auto [cancelled, cancel] = platform::WithCancel(platform::Context::Background());
  cancel();
  std::optional<jsonvalue::Object> snapshot = h.rt->tasks().stop(cancelled, "bash-1");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(Json(snapshot->Get("status")), R"("killed")");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Summary, "sleep 9");
  ASSERT_EQ(updates.size(), 1u);
  // This key belongs to the patch of an ended task, so the update was built from the state after
  // the stop.
  EXPECT_EQ(Json(updates[0].Patch.Get("is_backgrounded")), "false");
  // The runtime reports the refused finish as false, and the count below shows that no second
  // notification went out.
  EXPECT_FALSE(h.rt->tasks().finishRun(platform::Context::Background(), "bash-1", Obj(R"({"status":"completed"})")));
  EXPECT_EQ(notes.size(), 1u);

  // A task-list item is not running: returned unchanged, nothing sent.
  h.rt->tasks().put("1", item("1"));
  std::optional<jsonvalue::Object> pending = h.rt->tasks().stop(platform::Context::Background(), "1");
  ASSERT_TRUE(pending);
  EXPECT_EQ(Json(pending->Get("status")), R"("pending")");
  // The single update still is the one for "bash-1". An unknown id gives no snapshot at all,
  // unlike the item that is returned unchanged.
  EXPECT_EQ(updates.size(), 1u);
  EXPECT_FALSE(h.rt->tasks().stop(platform::Context::Background(), "nope").has_value());
}

TEST(TaskRuntimeTest, AttachmentsAreResolvedCheckedAndUploaded) {
  testing::TempDir dir("qrn-attach-");
  dir.WriteFile("notes.txt", "hello");
  // The upper-case extension checks that images are recognised whatever the case.
  dir.WriteFile("shot.PNG", "png");
  std::vector<std::string> uploaded;
  Config config;
  config.Workspace.WorkingDirectory = dir.str();
  config.Adapters.Interaction.UserMessageAttachment =
      [&](const platform::Context&, const protocol::UserMessageAttachmentUploadRequest& r) -> platform::Result<std::string> {
    uploaded.push_back(r.Path);
    // Only the image upload fails, so one call covers both outcomes.
    if (r.IsImage) return platform::Fail(std::string("upload refused"));
    return std::string(" uuid-1 ");
  };
  Harness h(config);
  const platform::Context ctx = platform::Context::Background();
  // One name is relative to the working directory, the other absolute with a "/./" in it. Both
  // come back as plain absolute paths.
  auto files = h.rt->resolveUserMessageAttachments(ctx, {"notes.txt", dir.str() + "/./shot.PNG"});
  ASSERT_TRUE(files.has_value()) << files.error().message();
  // The blanks around the uploader's " uuid-1 " are trimmed, and the size is the five bytes of
  // "hello".
  EXPECT_EQ(Json(files->At(0)), R"({"file_uuid":"uuid-1","is_image":false,"path":")" + dir.str() + R"(/notes.txt","size":5})");
  // A failed upload only leaves the uuid out.
  EXPECT_EQ(Json(files->At(1)), R"({"is_image":true,"path":")" + dir.str() + R"(/shot.PNG","size":3})");
  EXPECT_EQ(uploaded.size(), 2u);

  // One bad entry fails the whole list, even though "notes.txt" is fine. The message repeats the
  // name as the caller wrote it.
  auto missing = h.rt->resolveUserMessageAttachments(ctx, {"notes.txt", "gone.txt"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            R"(Attachment "gone.txt" does not exist. Current working directory: )" + dir.str() + ".");
  auto directory = h.rt->resolveUserMessageAttachments(ctx, {""});
  ASSERT_FALSE(directory.has_value());
  // A path that exists but is no regular file gets a message of its own, apart from the one for a
  // missing file.
  EXPECT_EQ(directory.error().message(), R"(Attachment "" is not a regular file.)");
  // No attachments is a success with a null value, not an empty array.
  EXPECT_TRUE(h.rt->resolveUserMessageAttachments(ctx, {})->IsNull());
}

// Files the model names for the user are held to the Read rules: a link
// inside the workspace to a denied file, and a file outside the working
// directories without a Read allowance, are refused before any upload.
TEST(TaskRuntimeTest, FilesForTheUserFollowTheReadRules) {
  testing::TempDir dir("qrn-send-");
  testing::TempDir outside("qrn-send-outside-");
  dir.WriteFile("notes.txt", "hello");
  outside.WriteFile("secret/id_key", "key");
  outside.WriteFile("open/readme.txt", "ok");
  // The link's own path lies inside the working directory and only its target is denied, so a
  // check of the path as written would let it through.
  std::filesystem::create_symlink(outside.Join("secret/id_key"), dir.Join("innocent.txt"));
  std::vector<std::string> uploaded;
  Config config;
  config.Workspace.WorkingDirectory = dir.str();
  config.Adapters.Interaction.UserMessageAttachment =
      [&](const platform::Context&, const protocol::UserMessageAttachmentUploadRequest& r) -> platform::Result<std::string> {
    // The uploader accepts everything, so this list shows exactly which files got past the checks.
    uploaded.push_back(r.Path);
    return std::string("uuid-1");
  };
  Harness h(config);
  // A pattern in the second list denies; the call further down uses the first list, which allows.
  h.rt->permissions().SetPermissionRules({}, {"Read(" + outside.Join("secret").string() + "/**)"}, {}, {});
  const platform::Context ctx = platform::Context::Background();
  auto send = [&](const std::string& path) {
    tool::Request r;
    r.Name = "SendUserFile";
    r.Input = jsonvalue::Object{{"file_path", path}};
    auto result = h.rt->runSendUserFileTool(ctx, r);
    // A refused file is still a successful tool result: the refusal is in the output's "sent" and
    // "error", not in the Result.
    EXPECT_TRUE(result.has_value());
    return result ? result->StructuredOutput : jsonvalue::Object();
  };
  for (const std::string& path : {std::string("innocent.txt"), outside.Join("secret/id_key").string()}) {
    jsonvalue::Object out = send(path);
    EXPECT_FALSE(out.Get("sent").AsBool()) << path;
    EXPECT_EQ(out.Get("error").AsString(), "File does not exist or is not readable.") << path;
  }
  EXPECT_TRUE(uploaded.empty());
  // The permitted file comes first on purpose: were files uploaded as they are checked, it would
  // have gone out before the denied one is met.
  auto attached = h.rt->resolveUserMessageAttachments(ctx, {"notes.txt", "innocent.txt"});
  ASSERT_FALSE(attached.has_value());
  EXPECT_EQ(attached.error().message(), R"(Attachment "innocent.txt" is not accessible (permission denied).)");
  EXPECT_TRUE(uploaded.empty()) << "the first attachment was uploaded before the list failed";

  // Inside the working directory, and outside it with a Read allowance, files go.
  EXPECT_TRUE(send("notes.txt").Get("sent").AsBool());
  // No rule names this file, but it lies outside the working directory, and that alone refuses it.
  // The upload count stays at 1 until the allowance is set.
  EXPECT_FALSE(send(outside.Join("open/readme.txt").string()).Get("sent").AsBool());
  EXPECT_EQ(uploaded.size(), 1u);
  h.rt->permissions().SetPermissionRules({"Read(" + outside.Join("open").string() + "/**)"}, {}, {}, {});
  EXPECT_TRUE(send(outside.Join("open/readme.txt").string()).Get("sent").AsBool());
  EXPECT_EQ(uploaded.size(), 2u);
}

protocol::ReceivedMessage message(std::string_view json) {
  auto decoded = protocol::DecodeMessage(Obj(json));
  EXPECT_TRUE(decoded.has_value()) << json;
  return decoded ? *decoded : protocol::ReceivedMessage{};
}

// The input is inserted as raw JSON, while id and name are put between quotes.
protocol::ReceivedMessage toolUse(std::string_view id, std::string_view name, std::string_view input) {
  return message(std::string(R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":")") +
                 std::string(id) + R"(","name":")" + std::string(name) + R"(","input":)" + std::string(input) + "}]}}");
}

// The content is raw JSON, so a text needs its own quotes. Any extra keys land inside the
// tool_result object and must start with a comma.
protocol::ReceivedMessage toolResult(std::string_view id, std::string_view content, std::string_view extra = "") {
  return message(std::string(R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")") +
                 std::string(id) + R"(","content":)" + std::string(content) + std::string(extra) + "}]}}");
}

TEST(TaskRestoreTest, CallsResultsAndRemindersRebuildTheList) {
  TaskState s;
  // The background task refers to item "1", which the restore drops, so the test can see whether
  // the reference goes too.
  s.put("bash-1", storedRecord(Obj(R"({"id":"bash-1","type":"local_shell","status":"completed","blocks":["1"]})")));
  s.put("1", storedRecord(item("1")));
  s.put("9", storedRecord(item("9")));
  s.NextTaskListID = 9;
  // Calls and results are paired by id. Item 4 gets its number from the result text and item 6
  // from the structured output, its text being just "x". Item 5 is skipped for its error flag, and
  // 7 because its input has an invalid status, whatever the result says. The update u1 links 6 to
  // 4; u2 is ignored since its structured output reports no success, although its text does.
  std::vector<protocol::ReceivedMessage> messages = {
      toolUse("c4", "TaskCreate", R"({"subject":"four","description":"d"})"),
      toolResult("c4", R"("Task #4 created successfully: four")"),
      toolUse("c5", "TaskCreate", R"({"subject":"five","description":"d"})"),
      toolResult("c5", R"("Task #5 created successfully: five")", R"(,"is_error":true)"),
      toolUse("c6", "TaskCreate", R"({"subject":"six","description":"d"})"),
      toolResult("c6", R"("x")", R"(,"structured_output":{"task":{"id":"6","subject":"six"}})"),
      toolUse("c7", "TaskCreate", R"({"subject":"seven","description":"d","status":"x"})"),
      toolResult("c7", R"("Task #7 created successfully: seven")"),
      toolUse("u1", "TaskUpdate", R"({"taskId":"6","addBlockedBy":["4"]})"),
      toolResult("u1", R"("Updated task #6 blockedBy")"),
      toolUse("u2", "TaskUpdate", R"({"taskId":"4","status":"completed"})"),
      toolResult("u2", R"("Updated task #4 status")", R"(,"structured_output":{"success":false})"),
  };
  restoreTaskList(s, messages);
  EXPECT_EQ(field(s, "1", "id"), "missing");  // not in the conversation
  EXPECT_EQ(field(s, "bash-1", "blocks"), "[]");
  EXPECT_EQ(field(s, "4", "status"), R"("pending")");
  // Replaying u1 fills both sides of the link, just as a live update does.
  EXPECT_EQ(field(s, "4", "blocks"), R"(["6"])");
  EXPECT_EQ(field(s, "5", "id"), "missing");
  EXPECT_EQ(field(s, "6", "blockedBy"), R"(["4"])");
  EXPECT_EQ(field(s, "7", "id"), "missing");
  // The counter goes on above every number handed out so far.
  EXPECT_EQ(s.nextTaskListID(), "10");

  // A reminder replaces what came before it; later calls replay on it.
  messages.push_back(message(R"({"type":"attachment","attachment":{"type":"task_reminder","content":[
      {"id":"2","subject":"two","description":"d","status":"in_progress","blocks":["3"],"blockedBy":[]},
      {"id":"3","subject":"three","description":"d","status":"pending","blocks":[],"blockedBy":["2"]},
      {"id":"x","type":"local_shell"}, 7]}})"));
  messages.push_back(toolUse("u3", "TaskUpdate", R"({"taskId":"3","status":"deleted"})"));
  // The structured success decides here, so the deletion is replayed although the text says
  // nothing of it.
  messages.push_back(toolResult("u3", R"("whatever")", R"(,"structured_output":{"success":true})"));
  // The whole conversation is replayed, including the calls before the reminder, so "4" vanishes
  // because the reminder does not list it.
  restoreTaskList(s, messages);
  EXPECT_EQ(field(s, "4", "id"), "missing");
  EXPECT_EQ(field(s, "2", "status"), R"("in_progress")");
  // The reminder gave "2" a link to "3", and the replayed deletion of "3" removed it.
  EXPECT_EQ(field(s, "2", "blocks"), "[]");
  EXPECT_EQ(field(s, "3", "id"), "missing");
  // A reminder entry with a background type is skipped, as is the bare number 7, without failing
  // the rest.
  EXPECT_EQ(field(s, "x", "id"), "missing");
  EXPECT_EQ(field(s, "bash-1", "status"), R"("completed")");

  // A conversation without task calls empties the list and keeps the rest.
  restoreTaskList(s, {message(R"({"type":"user","message":{"role":"user","content":"hi"}})")});
  // Only "bash-1" is left.
  EXPECT_EQ(s.Tasks.size(), 1u);
}

}  // namespace
}  // namespace quarn::executor
