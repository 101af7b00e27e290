/*
 * Checks the JSON input of the four task-list tools, calls the store through the callbacks in each
 * environment, and shapes the answers. Each handler first rejects unknown or wrongly typed fields,
 * then reads or changes the store, then returns a text together with a structured object. The
 * hooks sit at different points: a new item is stored before its hook runs and is deleted again on
 * refusal, while a completion is put to its hook before anything is applied. No state is kept here
 * between calls, so what a handler knows of a task comes from its callbacks.
 */
#include "tool/builtin/tasklist/run.h"

#include <algorithm>
#include <array>

#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"
#include "tool/builtin/tasklist/details.h"
#include "tool/builtin/tasklist/internal.h"

namespace quarn::tasklist {

namespace {

constexpr std::string_view kTaskNotFound = "Task not found";
// These key tables are allow-lists for onlyKeys: a new input field must be added here as well as
// to its parser, or input that uses it is refused.
constexpr std::array<std::string_view, 4> kCreateKeys = {"activeForm", "description", "metadata", "subject"};
constexpr std::array<std::string_view, 9> kUpdateKeys = {"activeForm", "addBlockedBy", "addBlocks",
                                                         "description", "metadata", "owner",
                                                         "status", "subject", "taskId"};
// "deleted" is accepted as an update request, but TaskListDetails does not accept it as the status
// of a stored item.
constexpr std::array<std::string_view, 4> kUpdateStatuses = {kStatusPending, kStatusInProgress, kStatusCompleted,
                                                             kStatusDeleted};

tool::Result textResult(std::string text, jsonvalue::Object structured = {}) {
  tool::Result r;
  r.Content.push_back(protocol::ResultContentBlock{.Text = std::move(text), .Type = "text"});
  r.StructuredOutput = std::move(structured);
  return r;
}

// Fails on the first member whose key is not in the list and names it in the message. N may be 0,
// as in RunList, in which case any field at all is refused.
template <size_t N>
platform::Result<void> onlyKeys(const jsonvalue::Object& input, const std::array<std::string_view, N>& keys) {
  for (const auto& member : input.Members()) {
    if (std::find(keys.begin(), keys.end(), std::string_view(member.key)) == keys.end()) {
      return platform::Fail("unrecognized input field " + platform::Quote(member.key));
    }
  }
  return {};
}

// Present (null included) and a string, or absent.
platform::Result<std::optional<std::string>> stringField(const jsonvalue::Object& input, std::string_view key) {
  const jsonvalue::Value* v = input.Find(key);
  // Callers test the result twice: the outer result fails on a wrong type, and the inner optional
  // is empty when the key is missing. An empty string passes both tests and counts as a given
  // value.
  if (v == nullptr) return std::optional<std::string>();
  if (!v->IsString()) return platform::Fail(std::string(key) + " must be a string");
  return std::optional<std::string>(std::string(v->AsString()));
}

// Present (null included) and an array of strings, or absent (empty).
platform::Result<std::vector<std::string>> stringArrayField(const jsonvalue::Object& input, std::string_view key) {
  const jsonvalue::Value* v = input.Find(key);
  std::vector<std::string> out;
  // A missing key and an empty array give the same empty vector, so the caller cannot tell them
  // apart. For added links both mean there is nothing to add.
  if (v == nullptr) return out;
  if (const auto* typed = v->AsStringList()) return *typed;
  if (!v->IsList()) return platform::Fail(std::string(key) + " must be an array of strings");
  for (const jsonvalue::Value& item : v->AsList().Items()) {
    // One wrong element fails the whole field; the strings collected so far are not returned.
    if (!item.IsString()) return platform::Fail(std::string(key) + " must be an array of strings");
    out.emplace_back(item.AsString());
  }
  return out;
}

jsonvalue::List stringList(const std::vector<std::string>& texts) {
  jsonvalue::List out = jsonvalue::List::New(texts.size());
  for (const std::string& s : texts) out.Append(jsonvalue::Value(std::string_view(s)));
  return out;
}

// The refusal text of a hook's answer; empty when it lets the change pass.
std::string hookRefusal(const platform::Result<protocol::TaskHookResult>& answer, std::string_view event) {
  // A hook that fails to answer also refuses the change, with its own message and without the
  // "hook feedback" heading used for a blocking answer.
  if (!answer) return answer.error().message();
  std::string blocking = platform::TrimSpace(answer->BlockingError);
  if (blocking.empty()) return "";
  return std::string(event) + " hook feedback:\n" + blocking;
}

// Unlike tool::ErrorResult, this answer carries structured output with "success" false and an
// empty "updatedFields", so a reader of the object finds the same three keys as after a successful
// update, plus "error". The text is copied into the object before it is moved into the content
// block.
tool::Result updateRefused(const std::string& id, std::string text) {
  jsonvalue::Object out{{"success", false},
                        {"taskId", id},
                        {"updatedFields", jsonvalue::List::New()},
                        {"error", text}};
  return textResult(std::move(text), std::move(out));
}

}  // namespace

platform::Result<CreateInput> parseTaskCreateInput(const jsonvalue::Object& input) {
  // Unknown keys are checked first, so a misspelled field is reported by its name before a missing
  // subject is.
  if (auto ok = onlyKeys(input, kCreateKeys); !ok) return std::unexpected(ok.error());
  CreateInput out;
  auto subject = stringField(input, "subject");
  if (!subject) return std::unexpected(subject.error());
  // Only absence is refused; an empty or blank subject passes this parser, and so does an empty
  // description.
  if (!*subject) return platform::Fail(std::string("missing required task subject"));
  out.Subject = std::move(**subject);
  auto description = stringField(input, "description");
  if (!description) return std::unexpected(description.error());
  if (!*description) return platform::Fail(std::string("missing required task description"));
  out.Description = std::move(**description);
  auto active = stringField(input, "activeForm");
  if (!active) return std::unexpected(active.error());
  out.ActiveForm = std::move(*active);
  if (const jsonvalue::Value* metadata = input.Find("metadata")) {
    if (!metadata->IsObject()) return platform::Fail(std::string("metadata must be an object"));
    out.Metadata = jsonvalue::CloneMap(metadata->AsObject());
  }
  return out;
}

// The record is built to pass TaskListDetails: no "type", four string fields and two empty link
// lists. The optional keys are left out when not given, but an empty activeForm that was given is
// stored. Changing the required keys here means changing that gate too, or new items vanish from
// TaskGet and TaskList.
jsonvalue::Object newTaskRecord(const CreateInput& input, std::string_view id) {
  jsonvalue::Object task = jsonvalue::Object::New(8);
  task.Set("id", id);
  task.Set("subject", input.Subject);
  task.Set("description", input.Description);
  task.Set("status", kStatusPending);
  task.Set("blocks", jsonvalue::List::New());
  task.Set("blockedBy", jsonvalue::List::New());
  if (input.ActiveForm) task.Set("activeForm", *input.ActiveForm);
  if (input.Metadata) task.Set("metadata", jsonvalue::CloneMap(*input.Metadata));
  return task;
}

platform::Result<UpdateSpec> parseTaskUpdateInput(const jsonvalue::Object& input) {
  if (auto ok = onlyKeys(input, kUpdateKeys); !ok) return std::unexpected(ok.error());
  UpdateSpec spec;
  auto id = stringField(input, "taskId");
  if (!id) return std::unexpected(id.error());
  if (!*id) return platform::Fail(std::string("missing required task id"));
  spec.ID = std::move(**id);
  // Ties an input key to its text and presence flag in the spec, so the four optional texts share
  // one loop. The pointers refer to the local spec and are not kept after the loop.
  struct TextField {
    std::string_view key;
    std::string* value;
    bool* ok;
  };
  for (const TextField& f : {TextField{"subject", &spec.Subject, &spec.SubjectOK},
                             TextField{"description", &spec.Description, &spec.DescriptionOK},
                             TextField{"activeForm", &spec.ActiveForm, &spec.ActiveFormOK},
                             TextField{"owner", &spec.Owner, &spec.OwnerOK}}) {
    // The flag is set only when the key is present, which separates an owner of "" (a new, empty
    // value) from no owner field (leave it alone).
    auto v = stringField(input, f.key);
    if (!v) return std::unexpected(v.error());
    if (*v) {
      *f.value = std::move(**v);
      *f.ok = true;
    }
  }
  if (const jsonvalue::Value* status = input.Find("status")) {
    // The match is exact, so " completed" or "Completed" is refused, and so is a null status.
    // IsString is tested first because AsString is called on the value.
    const bool known = status->IsString() && std::find(kUpdateStatuses.begin(), kUpdateStatuses.end(),
                                                        status->AsString()) != kUpdateStatuses.end();
    if (!known) return platform::Fail(std::string("status must be one of pending, in_progress, completed, deleted"));
    spec.Status = std::string(status->AsString());
    spec.StatusOK = true;
  }
  auto blocks = stringArrayField(input, "addBlocks");
  if (!blocks) return std::unexpected(blocks.error());
  spec.AddBlocks = std::move(*blocks);
  auto blockedBy = stringArrayField(input, "addBlockedBy");
  if (!blockedBy) return std::unexpected(blockedBy.error());
  spec.AddBlockedBy = std::move(*blockedBy);
  if (const jsonvalue::Value* metadata = input.Find("metadata")) {
    if (!metadata->IsObject()) return platform::Fail(std::string("metadata must be an object"));
    // A clone gives the spec its own metadata, independent of the request's input object.
    spec.Metadata = jsonvalue::CloneMap(metadata->AsObject());
    spec.MetadataOK = true;
  }
  return spec;
}

platform::Result<tool::Result> RunCreate(const platform::Context& ctx, const CreateEnv& env,
                                         const tool::Request& request) {
  auto input = parseTaskCreateInput(request.Input);
  if (!input) return tool::ErrorResult(input.error().message());
  // Input is checked before the configuration, so bad input gets its own message even without a
  // store. No id is taken until both checks have passed.
  if (!env.NewTaskID || !env.PutTask) return tool::ErrorResult("tasklist: task store is not configured");
  const std::string id = env.NewTaskID();
  // The item is stored before the hook is called, and the hook receives the id it is already
  // stored under.
  env.PutTask(id, newTaskRecord(*input, id));
  if (env.TaskCreatedHook) {
    protocol::TaskCreatedHookRequest hook{.AgentID = platform::TrimSpace(request.AssistantUUID),
                                          .Description = input->Description,
                                          .Metadata = input->Metadata ? jsonvalue::CloneMap(*input->Metadata)
                                                                      : jsonvalue::Object(),
                                          .Subject = input->Subject,
                                          .TaskID = id};
    // The item stays visible to other calls while the hook runs.
    if (std::string refusal = hookRefusal(env.TaskCreatedHook(ctx, hook), "TaskCreated"); !refusal.empty()) {
      // Undoes the PutTask above, so that a refused item does not stay in the list.
      if (env.DeleteTask) env.DeleteTask(id);
      return tool::ErrorResult(std::move(refusal));
    }
  }
  return textResult("Task #" + id + " created successfully: " + input->Subject,
                    jsonvalue::Object{{"task", jsonvalue::Object{{"id", id}, {"subject", input->Subject}}}});
}

platform::Result<tool::Result> RunGet(const platform::Context&, const GetEnv& env, const tool::Request& request) {
  constexpr std::array<std::string_view, 1> keys = {"taskId"};
  if (auto ok = onlyKeys(request.Input, keys); !ok) return tool::ErrorResult(ok.error().message());
  auto id = stringField(request.Input, "taskId");
  if (!id) return tool::ErrorResult(id.error().message());
  if (!*id) return tool::ErrorResult("missing required task id");
  std::optional<jsonvalue::Object> view;
  if (env.GetTask) {
    // TaskGetDetails also rejects records that are not task-list items, so the id of another kind
    // of task gets the same answer as an unknown id. A missing GetTask callback ends there as
    // well.
    if (auto task = env.GetTask(**id)) view = TaskGetDetails(*task);
  }
  if (!view) {
    jsonvalue::Object out = jsonvalue::Object::New();
    out.Set("task", jsonvalue::Value());
    // An unknown task is answered as an ordinary text result, not through tool::ErrorResult as bad
    // input is.
    return textResult(std::string(kTaskNotFound), std::move(out));
  }
  // The text must be made before the next statement, which moves the view into the structured
  // output.
  std::string text = FormatTaskGetResult(*view);
  return textResult(std::move(text), jsonvalue::Object{{"task", *std::move(view)}});
}

platform::Result<tool::Result> RunList(const platform::Context&, const ListEnv& env, const tool::Request& request) {
  constexpr std::array<std::string_view, 0> none = {};
  if (auto ok = onlyKeys(request.Input, none); !ok) return tool::ErrorResult(ok.error().message());
  struct ListedTask {
    std::string id;
    jsonvalue::Object view;
  };
  std::vector<ListedTask> items;
  IDSet completed;
  // The vector returned by the callback is a temporary that the range-for keeps alive until the
  // loop ends. Without a callback the loop runs over an empty vector and the answer is "No tasks
  // found".
  for (const jsonvalue::Object& task : env.ListTasks ? env.ListTasks() : std::vector<jsonvalue::Object>{}) {
    auto view = TaskListDetails(task);
    if (!view) continue;
    std::string id = platform::TrimSpace(view->Get("id").AsString());
    // The first pass only gathers, because a blocker may come after the item it blocks; summaries
    // need the complete set. Ids are trimmed since TaskListSummary compares them with trimmed
    // blocker ids.
    if (platform::TrimSpace(view->Get("status").AsString()) == kStatusCompleted) completed.insert(id);
    items.push_back({std::move(id), *std::move(view)});
  }
  // Byte order of the ids: "10" before "2".
  std::sort(items.begin(), items.end(), [](const ListedTask& a, const ListedTask& b) { return a.id < b.id; });
  jsonvalue::List summaries = jsonvalue::List::New(items.size());
  std::string text;
  for (const ListedTask& item : items) {
    jsonvalue::Object summary = TaskListSummary(item.view, completed);
    if (!text.empty()) text += '\n';
    text += FormatTaskListLine(summary);
    summaries.Append(std::move(summary));
  }
  if (items.empty()) text = "No tasks found";
  return textResult(std::move(text), jsonvalue::Object{{"tasks", std::move(summaries)}});
}

platform::Result<tool::Result> RunUpdate(const platform::Context& ctx, const UpdateEnv& env,
                                         const tool::Request& request) {
  auto spec = parseTaskUpdateInput(request.Input);
  if (!spec) return tool::ErrorResult(spec.error().message());
  // Reads the record afresh on each call and treats one that fails the TaskListDetails gate as
  // missing. It calls env.GetTask without a test, so its callers must check that the callback
  // exists.
  auto taskListItem = [&env](std::string_view id) -> std::optional<jsonvalue::Object> {
    auto task = env.GetTask(id);
    if (!task || !TaskListDetails(*task)) return std::nullopt;
    return task;
  };
  // Without a GetTask callback this early check is skipped, and the Exists flag returned by Apply
  // decides instead.
  if (env.GetTask && !taskListItem(spec->ID)) return updateRefused(spec->ID, std::string(kTaskNotFound));
  if (env.GetTask && env.TaskCompletedHook && platform::TrimSpace(spec->Status) == kStatusCompleted) {
    auto task = taskListItem(spec->ID);
    // The hook runs only on a change to completed; setting "completed" on an item that already has
    // that status goes straight to Apply.
    if (task && platform::TrimSpace(jsonvalue::StringValue(task->Get("status"))) != kStatusCompleted) {
      const jsonvalue::Value& metadata = task->Get("metadata");
      protocol::TaskCompletedHookRequest hook{
          .AgentID = platform::TrimSpace(request.AssistantUUID),
          .Description = jsonvalue::StringValueLenient(task->Get("description")),
          .Metadata = metadata.IsObject() ? jsonvalue::CloneMap(metadata.AsObject()) : jsonvalue::Object(),
          .Subject = jsonvalue::StringValueLenient(task->Get("subject")),
          .TaskID = spec->ID};
      // A refused completion applies nothing of the update.
      if (std::string refusal = hookRefusal(env.TaskCompletedHook(ctx, hook), "TaskCompleted"); !refusal.empty()) {
        return updateRefused(spec->ID, std::move(refusal));
      }
    }
  }
  if (!env.Apply) return tool::ErrorResult("tasklist: task store is not configured");
  // This is the one call here that changes the store, so the returns above it leave the task as it
  // was.
  UpdateState state = env.Apply(*spec);
  // The check is needed even after the lookup above, since the item may have gone while the hook
  // ran.
  if (!state.Exists) return updateRefused(spec->ID, std::string(kTaskNotFound));
  // A deletion is reported as the single field "deleted", whatever other fields the store lists in
  // its answer.
  std::vector<std::string> fields = state.Deleted ? std::vector<std::string>{std::string(kStatusDeleted)}
                                                  : state.UpdatedFields;
  jsonvalue::Object out{{"success", true}, {"taskId", spec->ID}, {"updatedFields", stringList(fields)}};
  if (state.StatusChange.IsPresent()) out.Set("statusChange", state.StatusChange);
  std::string joined;
  // For fields "subject" and "status" on task 3 the final text is "Updated task #3 subject,
  // status".
  for (size_t i = 0; i < fields.size(); ++i) joined += (i > 0 ? ", " : "") + fields[i];
  return textResult("Updated task #" + spec->ID + " " + joined, std::move(out));
}

}  // namespace quarn::tasklist
