#pragma once

// The task-list tools: TaskCreate, TaskGet, TaskList and TaskUpdate. They
// never touch the task store themselves: each gets an environment of
// callbacks bound to the session's store. Bad input and refusals are error
// results; the handlers' error return is always empty.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/tree.h"
#include "tool/tool.h"

namespace quarn::tasklist {

struct CreateEnv {
  std::function<void(const std::string& id)> DeleteTask;  // may be absent
  std::function<std::string()> NewTaskID;
  std::function<void(const std::string& id, const jsonvalue::Object& task)> PutTask;
  tool::TaskCreatedHook TaskCreatedHook;  // may be absent
};

struct GetEnv {
  std::function<std::optional<jsonvalue::Object>(std::string_view id)> GetTask;
};

struct ListEnv {
  std::function<std::vector<jsonvalue::Object>()> ListTasks;  // what the model may see, any order
};

// One checked TaskUpdate input; each optional text carries its presence,
// since an empty text is a valid new value.
struct UpdateSpec {
  std::string ID;  // as given
  std::string Subject;
  bool SubjectOK = false;
  std::string Description;
  bool DescriptionOK = false;
  std::string ActiveForm;
  bool ActiveFormOK = false;
  std::string Owner;
  bool OwnerOK = false;
  std::string Status;
  bool StatusOK = false;
  std::vector<std::string> AddBlocks;
  std::vector<std::string> AddBlockedBy;
  jsonvalue::Object Metadata;
  bool MetadataOK = false;
};

// The store's answer to one UpdateSpec.
struct UpdateState {
  bool Exists = false;  // false: nothing happened
  bool Deleted = false;
  jsonvalue::Object StatusChange;  // {"from", "to"}; null when unchanged
  jsonvalue::Object Task;          // TaskDetails after the update; null on deletion
  std::vector<std::string> UpdatedFields;
};

struct UpdateEnv {
  std::function<UpdateState(const UpdateSpec&)> Apply;
  std::function<std::optional<jsonvalue::Object>(std::string_view id)> GetTask;  // may be absent
  tool::TaskCompletedHook TaskCompletedHook;                                     // may be absent
};

// A checked TaskCreate input.
struct CreateInput {
  std::string Subject;
  std::string Description;
  std::optional<std::string> ActiveForm;
  std::optional<jsonvalue::Object> Metadata;
};

platform::Result<UpdateSpec> parseTaskUpdateInput(const jsonvalue::Object& input);

platform::Result<tool::Result> RunCreate(const platform::Context& ctx, const CreateEnv& env,
                                         const tool::Request& request);
platform::Result<tool::Result> RunGet(const platform::Context& ctx, const GetEnv& env, const tool::Request& request);
platform::Result<tool::Result> RunList(const platform::Context& ctx, const ListEnv& env,
                                       const tool::Request& request);
platform::Result<tool::Result> RunUpdate(const platform::Context& ctx, const UpdateEnv& env,
                                         const tool::Request& request);

}  // namespace quarn::tasklist
