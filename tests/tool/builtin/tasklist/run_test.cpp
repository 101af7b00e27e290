/*
 * Runs the create, get, list and update tools of the task list, and the record views and input
 * parsing beneath them, against an in-memory store. Each run reaches storage through a struct of
 * callbacks, and FakeStore fills those from one map, so a test can run a tool and then inspect the
 * map and the recorded hook calls. The hook answer is read at the moment a hook fires, so it has
 * to be set on the store before the run it should affect. The callbacks hold the address of their
 * FakeStore, which must therefore outlive them. Expected JSON is written with sorted keys, since
 * the comparisons are on text.
 */
#include "tool/builtin/tasklist/run.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/json.h"
#include "tool/builtin/tasklist/definition.h"
#include "tool/builtin/tasklist/details.h"

namespace quarn::tasklist {
namespace {

using testing::Json;
using testing::Obj;
using testing::Parse;

// The blanks around the assistant ID are deliberate: the create test expects the hook to receive
// it trimmed, as "asst-1".
tool::Request request(std::string_view input) {
  tool::Request r;
  r.Input = Obj(input);
  r.AssistantUUID = " asst-1 ";
  return r;
}

std::string text(const tool::Result& r) { return r.Content.empty() ? "" : r.Content[0].Text; }

// Builds a record by pasting text, so blockedBy must itself be a JSON value and extra must begin
// with a comma to follow it. The subject is "S" plus the ID: item("3") has the subject "S3". The
// blocks list is always empty here; a test that needs one writes the whole record.
jsonvalue::Object item(std::string_view id, std::string_view status = "pending",
                       std::string_view blockedBy = "[]", std::string_view extra = "") {
  return Obj(std::string(R"({"id":")") + std::string(id) + R"(","subject":"S)" + std::string(id) +
             R"(","description":"D","status":")" + std::string(status) + R"(","blocks":[],"blockedBy":)" +
             std::string(blockedBy) + std::string(extra) + "}");
}

// An in-memory store behind the four environments.
struct FakeStore {
  // Keyed by ID as text, so "10" sorts before "2".
  std::map<std::string, jsonvalue::Object> tasks;
  // Incremented before use, so the first ID is "1". It never goes back, which means a create that
  // is refused still uses up its number.
  int next = 0;
  std::vector<protocol::TaskCreatedHookRequest> created;
  std::vector<protocol::TaskCompletedHookRequest> completed;
  // Both hooks return this one value. The default result has no blocking text and lets the
  // operation pass; a failed Result stands for a hook that could not answer.
  platform::Result<protocol::TaskHookResult> hookAnswer = protocol::TaskHookResult{};

  CreateEnv create() {
    CreateEnv e;
    e.NewTaskID = [this] { return std::to_string(++next); };
    e.PutTask = [this](const std::string& id, const jsonvalue::Object& t) { tasks[id] = t; };
    e.DeleteTask = [this](const std::string& id) { tasks.erase(id); };
    e.TaskCreatedHook = [this](const platform::Context&, const protocol::TaskCreatedHookRequest& r) {
      // The hook is told the ID of an item that must already be in the store. This order is also
      // why a refusal has to delete the item again.
      EXPECT_TRUE(tasks.contains(r.TaskID)) << "the item is stored before the hook runs";
      created.push_back(r);
      return hookAnswer;
    };
    return e;
  }
  // An unknown ID gives nullopt. A record of another kind that shares the map is still returned,
  // so sorting those out is left to the tool.
  std::optional<jsonvalue::Object> get(std::string_view id) {
    auto it = tasks.find(std::string(id));
    if (it == tasks.end()) return std::nullopt;
    return it->second;
  }
  ListEnv list() {
    return ListEnv{[this] {
      std::vector<jsonvalue::Object> out;
      // Walking the map backwards keeps RunList from passing by accident: its output is only in
      // order if it sorts for itself.
      for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) out.push_back(it->second);  // any order
      return out;
    }};
  }
  // The answer is canned. Apply writes nothing but the status to the map and then returns the
  // given state whatever the request was, so a test must pass an answer that fits its request, and
  // changes to other fields can't be read back from the map.
  UpdateEnv update(UpdateState answer) {
    UpdateEnv e;
    e.Apply = [this, answer](const UpdateSpec& spec) {
      // Indexing the map would add an entry for an unknown ID, so a test that sends a status
      // should have stored the task first.
      if (spec.StatusOK) tasks[spec.ID].Set("status", spec.Status);
      return answer;
    };
    e.GetTask = [this](std::string_view id) { return get(id); };
    e.TaskCompletedHook = [this](const platform::Context&, const protocol::TaskCompletedHookRequest& r) {
      completed.push_back(r);
      return hookAnswer;
    };
    return e;
  }
};

TEST(TaskListViewsTest, OnlyRecordsOfTheTaskListFormAreItems) {
  // Beside the plain record and one with a blank "type", which counts as no type, each case spoils
  // one thing: a set type, a status that is not an exact match, an ID or list element that is not
  // a string, or an absent field. Note that "deleted" is accepted as an update status but not in a
  // stored record.
  struct Case {
    const char* record;
    bool item;
  } cases[] = {
      {R"({"id":"1","subject":"s","description":"d","status":"pending","blocks":[],"blockedBy":[]})", true},
      {R"({"id":"1","subject":"s","description":"d","status":"completed","blocks":["2"],"blockedBy":[],"type":" "})",
       true},
      {R"({"id":"1","subject":"s","description":"d","status":"pending","blocks":[],"blockedBy":[],"type":"local_shell"})",
       false},
      {R"({"id":"1","subject":"s","description":"d","status":" pending","blocks":[],"blockedBy":[]})", false},
      {R"({"id":"1","subject":"s","description":"d","status":"PENDING","blocks":[],"blockedBy":[]})", false},
      {R"({"id":"1","subject":"s","description":"d","status":"deleted","blocks":[],"blockedBy":[]})", false},
      {R"({"id":1,"subject":"s","description":"d","status":"pending","blocks":[],"blockedBy":[]})", false},
      {R"({"id":"1","subject":"s","description":"d","status":"pending","blocks":[1],"blockedBy":[]})", false},
      {R"({"id":"1","subject":"s","description":"d","status":"pending","blockedBy":[]})", false},
      {R"({"id":"1","subject":"s","status":"pending","blocks":[],"blockedBy":[]})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TaskListDetails(Obj(c.record)).has_value(), c.item) << c.record;
  }
  // The list view is rebuilt from known fields: "owner" is kept while "extra" is dropped.
  auto view = TaskListDetails(item("3", "pending", "[]", R"(,"owner":"w","extra":1)"));
  ASSERT_TRUE(view);
  EXPECT_EQ(Json(*view), R"({"blockedBy":[],"blocks":[],"description":"D","id":"3","owner":"w","status":"pending","subject":"S3"})");
  // The get view leaves the owner out even when the record has one.
  auto get = TaskGetDetails(item("3", "pending", "[]", R"(,"owner":"w")"));
  ASSERT_TRUE(get);
  EXPECT_FALSE(get->Has("owner"));
  // An owner made of blanks is treated as no owner, so the key is absent rather than empty.
  EXPECT_FALSE(TaskListDetails(item("3", "pending", "[]", R"(,"owner":"  ")"))->Has("owner"));
}

TEST(TaskListViewsTest, StringListsSummariesAndLines) {
  // A list may come as comma-separated text or as an array. Blank parts are dropped in both, and
  // so are array elements that are not strings, here the number 1.
  EXPECT_EQ(TaskStringList(Parse(R"("1, ,2")")), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(TaskStringList(Parse(R"([1," ","3"])")), (std::vector<std::string>{"1", "3"}));
  // A value of another kind reads as an empty list, not as an error.
  EXPECT_TRUE(TaskStringList(Parse("{}")).empty());
  EXPECT_TRUE(TaskStringList(Parse("7")).empty());

  const IDSet completed = {"1"};
  // Completed blockers are taken out of the summary: ["1","2"] with "1" completed leaves ["2"].
  jsonvalue::Object summary = TaskListSummary(item("3", "pending", R"(["1","2"])", R"(,"owner":" worker-1 ")"), completed);
  EXPECT_EQ(Json(summary.Get("blockedBy")), R"(["2"])");
  // The line shows the owner trimmed, although the record holds " worker-1 ".
  EXPECT_EQ(FormatTaskListLine(summary), "#3 [pending] S3 (worker-1) [blocked by #2]");
  // Once the last open blocker is gone, the whole "blocked by" part goes too.
  EXPECT_EQ(FormatTaskListLine(TaskListSummary(item("3", "pending", R"(["1"])"), completed)), "#3 [pending] S3");
  // A blank subject is listed under the description.
  EXPECT_EQ(Json(TaskListSummary(Obj(R"({"id":"4","subject":" ","description":" D4 ","status":"pending"})"), {})
                     .Get("subject")),
            R"("D4")");

  // With both lists empty, the "Blocked by" and "Blocks" lines are left out altogether.
  EXPECT_EQ(FormatTaskGetResult(*TaskGetDetails(item("5"))), "Task #5: S5\nStatus: pending\nDescription: D");
  EXPECT_EQ(FormatTaskGetResult(*TaskGetDetails(Obj(
                R"({"id":"5","subject":"s","description":"d","status":"in_progress","blocks":["7"],"blockedBy":["1","2"]})"))),
            "Task #5: s\nStatus: in_progress\nDescription: d\nBlocked by: #1, #2\nBlocks: #7");

  // A null in the new metadata deletes that key, "a" here; keys that are not mentioned, like "b",
  // stay.
  EXPECT_EQ(Json(MergeTaskMetadata(Obj(R"({"metadata":{"a":1,"b":2}})"), Obj(R"({"a":null,"c":3})"))),
            R"({"b":2,"c":3})");
  // Stored metadata that is not an object can't be merged into, so the new object replaces it.
  EXPECT_EQ(Json(MergeTaskMetadata(Obj(R"({"metadata":"x"})"), Obj(R"({"a":1})"))), R"({"a":1})");
}

TEST(TaskCreateTest, InputChecksStoreNothing) {
  // An absent field and a null one are told apart: without "subject" the message is "missing
  // required", while null is a value of the wrong type. The status can't be chosen on create, so
  // it is refused as an unknown field.
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {R"({"subject":"s","description":"d","status":"pending"})", R"(unrecognized input field "status")"},
      {R"({"description":"d"})", "missing required task subject"},
      {R"({"subject":"s"})", "missing required task description"},
      {R"({"subject":null,"description":"d"})", "subject must be a string"},
      {R"({"subject":"s","description":5})", "description must be a string"},
      {R"({"subject":"s","description":"d","activeForm":1})", "activeForm must be a string"},
      {R"({"subject":"s","description":"d","metadata":[]})", "metadata must be an object"},
  };
  for (const Case& c : cases) {
    FakeStore store;
    auto r = RunCreate(platform::Context::Background(), store.create(), request(c.input));
    // Bad input is an answer with IsError set, not a failed Result, so the run itself still has a
    // value.
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->IsError) << c.input;
    EXPECT_EQ(text(*r), c.message) << c.input;
    EXPECT_TRUE(store.tasks.empty()) << c.input;
  }
}

TEST(TaskCreateTest, StoresThePendingItemAndAsksTheHook) {
  FakeStore store;
  // Empty strings count as present. Only absent fields or wrong types are refused, so this request
  // with an empty subject and description goes through.
  auto r = RunCreate(platform::Context::Background(), store.create(),
                     request(R"({"subject":"","description":"","activeForm":"","metadata":{"k":1}})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->IsError);
  // The text ends in a blank because the empty subject follows it.
  EXPECT_EQ(text(*r), "Task #1 created successfully: ");
  EXPECT_EQ(Json(r->StructuredOutput), R"({"task":{"id":"1","subject":""}})");
  // The stored record has both lists and the pending status although the request named none of
  // them. An empty activeForm is kept because it was given.
  EXPECT_EQ(Json(store.tasks["1"]),
            R"({"activeForm":"","blockedBy":[],"blocks":[],"description":"","id":"1","metadata":{"k":1},"status":"pending","subject":""})");
  ASSERT_EQ(store.created.size(), 1u);
  EXPECT_EQ(store.created[0].AgentID, "asst-1");
  EXPECT_EQ(store.created[0].TaskID, "1");
  EXPECT_EQ(Json(store.created[0].Metadata), R"({"k":1})");

  auto plain = RunCreate(platform::Context::Background(), store.create(), request(R"({"subject":"s","description":"d"})"));
  // Optional fields that were not sent are left out of the record, not stored as empty or null.
  EXPECT_FALSE(store.tasks["2"].Has("activeForm"));
  EXPECT_FALSE(store.tasks["2"].Has("metadata"));

  // A blocking text of blanks lets the item pass; a real one or an error
  // refuses it and removes it again.
  store.hookAnswer = protocol::TaskHookResult{.BlockingError = "  \n"};
  // This is the third create on this store, so it takes ID "3" and the item stays.
  EXPECT_FALSE(RunCreate(platform::Context::Background(), store.create(), request(R"({"subject":"s","description":"d"})"))->IsError);
  store.hookAnswer = protocol::TaskHookResult{.BlockingError = " not now \n"};
  auto refused = RunCreate(platform::Context::Background(), store.create(), request(R"({"subject":"s","description":"d"})"));
  EXPECT_TRUE(refused->IsError);
  // The blocking text is trimmed before it is put under the heading, so " not now \n" becomes "not
  // now".
  EXPECT_EQ(text(*refused), "TaskCreated hook feedback:\nnot now");
  EXPECT_TRUE(refused->StructuredOutput.IsNull());
  // The refused item had been given ID "4" and was stored before the hook ran, so its absence
  // shows that the deletion took place.
  EXPECT_FALSE(store.tasks.contains("4"));
  store.hookAnswer = platform::Fail(std::string("hook broke"));
  auto failed = RunCreate(platform::Context::Background(), store.create(), request(R"({"subject":"s","description":"d"})"));
  // A hook that fails gives its bare message without the feedback heading, and the item, ID "5" by
  // now, is removed just the same.
  EXPECT_EQ(text(*failed), "hook broke");
  EXPECT_FALSE(store.tasks.contains("5"));
}

TEST(TaskGetAndListTest, AnswersFromTheStore) {
  FakeStore store;
  // Eleven items are enough to show the sort order, since "10" and "11" come before "2" when IDs
  // are compared as text.
  for (int i = 1; i <= 11; ++i) store.tasks[std::to_string(i)] = item(std::to_string(i));
  store.tasks["bash-1"] = Obj(R"({"id":"bash-1","type":"local_shell","subject":"s","description":"d","status":"pending","blocks":[],"blockedBy":[]})");
  GetEnv get{[&store](std::string_view id) { return store.get(id); }};

  // The store does return "bash-1", but its type keeps it out of the task list, so the tool
  // answers as if the ID were unknown. Not finding a task is a normal answer, not an error.
  auto missing = RunGet(platform::Context::Background(), get, request(R"({"taskId":"bash-1"})"));
  EXPECT_FALSE(missing->IsError);
  EXPECT_EQ(text(*missing), "Task not found");
  EXPECT_EQ(Json(missing->StructuredOutput), R"({"task":null})");
  EXPECT_EQ(text(*RunGet(platform::Context::Background(), get, request(R"({})"))), "missing required task id");
  EXPECT_EQ(text(*RunGet(platform::Context::Background(), get, request(R"({"taskId":2})"))), "taskId must be a string");
  EXPECT_EQ(text(*RunGet(platform::Context::Background(), get, request(R"({"taskId":"1","x":1})"))),
            R"(unrecognized input field "x")");
  auto found = RunGet(platform::Context::Background(), get, request(R"({"taskId":"2"})"));
  EXPECT_EQ(text(*found), "Task #2: S2\nStatus: pending\nDescription: D");

  auto listed = RunList(platform::Context::Background(), store.list(), request("{}"));
  // The first two lines take 16 and 18 characters with their line breaks, and 11 more reach into
  // the third, which is enough to prove the order 1, 10, 11.
  EXPECT_EQ(text(*listed).substr(0, 45), "#1 [pending] S1\n#10 [pending] S10\n#11 [pendin");
  // The map holds twelve records; the shell task is filtered out.
  EXPECT_EQ(listed->StructuredOutput.Get("tasks").AsList().size(), 11u);
  // The list tool takes no input, so a single field is enough for a refusal.
  EXPECT_TRUE(RunList(platform::Context::Background(), store.list(), request(R"({"a":1})"))->IsError);

  FakeStore empty;
  auto none = RunList(platform::Context::Background(), empty.list(), request("{}"));
  EXPECT_EQ(text(*none), "No tasks found");
  // An empty store still gives a "tasks" array, so a reader of the structured output needs no
  // special case.
  EXPECT_EQ(Json(none->StructuredOutput), R"({"tasks":[]})");
}

TEST(TaskUpdateTest, InputChecks) {
  // The parser is called directly, so these checks need no store. Status names are compared
  // exactly, which is why "Completed" fails, and one element of the wrong type refuses a whole
  // array.
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {R"({"taskId":"1","x":1})", R"(unrecognized input field "x")"},
      {R"({})", "missing required task id"},
      {R"({"taskId":1})", "taskId must be a string"},
      {R"({"taskId":"1","owner":null})", "owner must be a string"},
      {R"({"taskId":"1","status":"Completed"})", "status must be one of pending, in_progress, completed, deleted"},
      {R"({"taskId":"1","addBlocks":["1",2]})", "addBlocks must be an array of strings"},
      {R"({"taskId":"1","addBlockedBy":"1"})", "addBlockedBy must be an array of strings"},
      {R"({"taskId":"1","metadata":1})", "metadata must be an object"},
  };
  for (const Case& c : cases) {
    auto spec = parseTaskUpdateInput(Obj(c.input));
    ASSERT_FALSE(spec.has_value()) << c.input;
    EXPECT_EQ(spec.error().message(), c.message) << c.input;
  }
  // Empty strings are accepted even for the task ID, and list elements keep their blanks at this
  // stage. The OK flags record whether a field was sent, which is how clearing a subject differs
  // from leaving it alone.
  auto spec = parseTaskUpdateInput(Obj(R"({"taskId":"","subject":"","addBlocks":[" 2 "],"metadata":{"a":null}})"));
  ASSERT_TRUE(spec.has_value());
  EXPECT_TRUE(spec->SubjectOK);
  EXPECT_FALSE(spec->OwnerOK);
  EXPECT_EQ(spec->AddBlocks, (std::vector<std::string>{" 2 "}));
  EXPECT_TRUE(spec->MetadataOK);
}

TEST(TaskUpdateTest, TheCompletedHookMayRefuseACompletion) {
  FakeStore store;
  store.tasks["1"] = item("1", "in_progress", "[]", R"(,"metadata":{"m":1})");
  // The state Apply will report. It claims that the task exists and that its status changed,
  // whatever ID is asked for.
  UpdateState applied{.Exists = true, .UpdatedFields = {"status"}};
  applied.StatusChange = Obj(R"({"from":"in_progress","to":"completed"})");

  store.hookAnswer = protocol::TaskHookResult{.BlockingError = "tests fail"};
  auto refused = RunUpdate(platform::Context::Background(), store.update(applied),
                           request(R"({"taskId":"1","status":"completed","subject":"new"})"));
  // A refused completion is not a tool error. It shows in the structured output as success false
  // with the feedback as its error and no updated fields.
  EXPECT_FALSE(refused->IsError);
  EXPECT_EQ(text(*refused), "TaskCompleted hook feedback:\ntests fail");
  EXPECT_EQ(Json(refused->StructuredOutput),
            R"({"error":"TaskCompleted hook feedback:\ntests fail","success":false,"taskId":"1","updatedFields":[]})");
  // The hook is asked before Apply, so a refusal leaves the stored status as it was.
  EXPECT_EQ(Json(store.tasks["1"].Get("status")), R"("in_progress")");
  ASSERT_EQ(store.completed.size(), 1u);
  // The hook is shown the stored subject, not the "new" one sent in the same request.
  EXPECT_EQ(store.completed[0].Subject, "S1");
  EXPECT_EQ(Json(store.completed[0].Metadata), R"({"m":1})");

  store.hookAnswer = protocol::TaskHookResult{};
  auto done = RunUpdate(platform::Context::Background(), store.update(applied),
                        request(R"({"taskId":"1","status":"completed"})"));
  EXPECT_EQ(text(*done), "Updated task #1 status");
  EXPECT_EQ(Json(done->StructuredOutput),
            R"({"statusChange":{"from":"in_progress","to":"completed"},"success":true,"taskId":"1","updatedFields":["status"]})");
  // Already completed: no hook again.
  EXPECT_FALSE(RunUpdate(platform::Context::Background(), store.update(applied),
                         request(R"({"taskId":"1","status":"completed"})"))->IsError);
  // One call for the refusal and one for the accepted completion. The third run finds the status
  // already completed, as Apply wrote it, and skips the hook.
  EXPECT_EQ(store.completed.size(), 2u);

  // The canned state says the task exists, so "Task not found" can only come from the GetTask
  // lookup.
  auto missing = RunUpdate(platform::Context::Background(), store.update(applied), request(R"({"taskId":"9"})"));
  EXPECT_FALSE(missing->IsError);
  EXPECT_EQ(Json(missing->StructuredOutput),
            R"({"error":"Task not found","success":false,"taskId":"9","updatedFields":[]})");
  auto nothing = RunUpdate(platform::Context::Background(), store.update(UpdateState{.Exists = true}),
                           request(R"({"taskId":"1"})"));
  // With no updated fields to name, the text ends in a blank after the ID.
  EXPECT_EQ(text(*nothing), "Updated task #1 ");
}

TEST(TaskDefinitionsTest, SchemasAndFlags) {
  for (const tool::Definition& d : {CreateDefinition(), GetDefinition(), ListDefinition(), UpdateDefinition()}) {
    EXPECT_TRUE(d.ConcurrencySafe) << d.Name;
    EXPECT_TRUE(d.Deferred) << d.Name;
    EXPECT_FALSE(d.RequiresPermission) << d.Name;
    EXPECT_EQ(jsonvalue::IntValue(d.Annotations.Get("diredizar/maxResultSizeChars")), 100000) << d.Name;
    // The closed schemas agree with the runs, which refuse unknown fields. A new input field has
    // to be added on both sides.
    EXPECT_EQ(d.ModelInputSchema().Map().Get("additionalProperties").AsBool(), false) << d.Name;
  }
  EXPECT_EQ(Json(UpdateDefinition().ModelInputSchema().Map().Get("required")), R"(["taskId"])");
  // The raw schema is compared as exact text, so property order and wording both count. The
  // activeForm line uses the delimiter j because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string.
  EXPECT_EQ(*UpdateInputSchema().RawJSON(),
            std::string(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","properties":{)") +
                R"("taskId":{"description":"The ID of the task to update","type":"string"},)" +
                R"("subject":{"description":"New subject for the task","type":"string"},)" +
                R"("description":{"description":"New description for the task","type":"string"},)" +
                R"j("activeForm":{"description":"Present continuous form shown while in_progress (e.g., \"Running tests\")","type":"string"},)j" +
                R"("status":{"description":"New status for the task","type":"string","enum":["pending","in_progress","completed","deleted"]},)" +
                R"("addBlocks":{"description":"Task IDs that this task blocks","type":"array","items":{"type":"string"}},)" +
                R"("addBlockedBy":{"description":"Task IDs that block this task","type":"array","items":{"type":"string"}},)" +
                R"("owner":{"description":"New owner for the task","type":"string"},)" +
                R"("metadata":{"description":"Metadata keys to merge into the task. Set a key to null to delete it.","type":"object","additionalProperties":{}}},)" +
                R"("required":["taskId"],"additionalProperties":false})");
}

}  // namespace
}  // namespace quarn::tasklist
