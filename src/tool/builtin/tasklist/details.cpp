/*
 * Turns stored task records into checked views, short summaries and display texts for the
 * task-list tools. TaskListDetails is the gate: it rejects a record that is not a well-formed
 * task-list item, and TaskGetDetails builds on it. The formatters take the objects those builders
 * produce, so a record flows from gate to view or summary to text. TaskDetails and TaskStringList
 * are lenient instead: they repair or drop odd values where the gate would refuse them. Results
 * are newly built or cloned objects, which leaves the caller's record unchanged.
 */
#include "tool/builtin/tasklist/details.h"

#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"
#include "tool/builtin/tasklist/internal.h"
#include "tool/builtin/tasklist/run.h"
#include "tool/values.h"

namespace quarn::tasklist {

namespace {

// The text of a stored value: a string as it is, a number or flag printed,
// null or a missing key "".
std::string textOf(const jsonvalue::Value& v) { return jsonvalue::StringValueLenient(v); }

// Either list form of a JSON array whose elements are all strings.
bool isStringArray(const jsonvalue::Value& v) {
  // The list has two representations, a typed string list and a generic list; the typed one needs
  // no check of its elements.
  if (v.IsStringList()) return true;
  if (!v.IsList()) return false;
  for (const jsonvalue::Value& item : v.AsList().Items()) {
    if (!item.IsString()) return false;
  }
  return true;
}

bool isTaskListStatus(std::string_view s) {
  return s == kStatusPending || s == kStatusInProgress || s == kStatusCompleted;
}

// The stored strings in their stored order, as a plain list.
jsonvalue::List storedStrings(const jsonvalue::Value& v) {
  // Callers must have passed the value through isStringArray first, since the generic branch reads
  // AsList without testing the kind. Nothing is trimmed or dropped here, unlike in TaskStringList.
  jsonvalue::List out = jsonvalue::List::New();
  if (const auto* typed = v.AsStringList()) {
    for (const std::string& s : *typed) out.Append(jsonvalue::Value(std::string_view(s)));
    return out;
  }
  for (const jsonvalue::Value& item : v.AsList().Items()) out.Append(item);
  return out;
}

jsonvalue::List toList(const std::vector<std::string>& texts) {
  jsonvalue::List out = jsonvalue::List::New(texts.size());
  for (const std::string& s : texts) out.Append(jsonvalue::Value(std::string_view(s)));
  return out;
}

// Writes the "#" only between ids, so callers put the first one in their own text: {"3", "5"}
// gives "3, #5", which after "Blocks: #" reads "Blocks: #3, #5".
std::string joinIDs(const std::vector<std::string>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", #";
    out += ids[i];
  }
  return out;
}

}  // namespace

std::optional<jsonvalue::Object> TaskListDetails(const jsonvalue::Object& task) {
  if (task.IsNull()) return std::nullopt;
  // A non-blank "type" marks another kind of task, so such a record is refused even when its
  // remaining keys would fit.
  if (!platform::IsBlank(textOf(task.Get("type")))) return std::nullopt;
  for (std::string_view key : {"id", "subject", "description", "status"}) {
    // This check has to come before the status test below, which calls AsString on the value.
    if (!task.Get(key).IsString()) return std::nullopt;
  }
  if (!isTaskListStatus(task.Get("status").AsString())) return std::nullopt;
  if (!isStringArray(task.Get("blocks")) || !isStringArray(task.Get("blockedBy"))) return std::nullopt;
  jsonvalue::Object view = jsonvalue::Object::New(7);
  for (std::string_view key : {"id", "subject", "description", "status"}) view.Set(key, task.Get(key));
  view.Set("blocks", storedStrings(task.Get("blocks")));
  view.Set("blockedBy", storedStrings(task.Get("blockedBy")));
  const jsonvalue::Value& owner = task.Get("owner");
  // The test ignores surrounding blanks but the stored text is kept untrimmed; TaskListSummary
  // trims it later for display.
  if (owner.IsString() && !platform::IsBlank(owner.AsString())) view.Set("owner", owner);
  return view;
}

std::optional<jsonvalue::Object> TaskGetDetails(const jsonvalue::Object& task) {
  auto view = TaskListDetails(task);
  if (view) view->Erase("owner");
  return view;
}

jsonvalue::Object TaskDetails(const jsonvalue::Object& task) {
  // Starting from a clone keeps keys that are not rewritten below, such as "metadata" or "owner".
  jsonvalue::Object out = task.IsNull() ? jsonvalue::Object::New() : jsonvalue::CloneMap(task);
  out.Set("id", textOf(task.Get("id")));
  // Each text falls back on the others, in a different order for each key: a record with only
  // "prompt" set to "Run the build" gets that text as both subject and description.
  out.Set("subject", firstNonEmptyTaskString(task, {"subject", "description", "prompt"}));
  out.Set("description", firstNonEmptyTaskString(task, {"description", "prompt", "subject"}));
  std::string status = platform::TrimSpace(textOf(task.Get("status")));
  // A missing or blank status becomes "pending". Other words pass through trimmed, without a check
  // against the known statuses.
  out.Set("status", status.empty() ? std::string(kStatusPending) : std::move(status));
  out.Set("blocks", toList(TaskStringList(task.Get("blocks"))));
  out.Set("blockedBy", toList(TaskStringList(task.Get("blockedBy"))));
  return out;
}

jsonvalue::Object TaskListSummary(const jsonvalue::Object& task, const IDSet& completed) {
  // Only the keys the summary shows are normalised; TaskDetails would copy
  // and rewrite the whole record for each listed item.
  jsonvalue::List open = jsonvalue::List::New();
  // A blocker is dropped only when its id is in the completed set: blockedBy ["1", "2"] with
  // completed {"1"} leaves ["2"]. An id that matches no listed item therefore still counts as
  // open.
  for (std::string& id : TaskStringList(task.Get("blockedBy"))) {
    if (!completed.contains(id)) open.Append(jsonvalue::Value(std::move(id)));
  }
  std::string status = platform::TrimSpace(textOf(task.Get("status")));
  jsonvalue::Object summary = jsonvalue::Object::New(5);
  summary.Set("id", textOf(task.Get("id")));
  summary.Set("subject", firstNonEmptyTaskString(task, {"subject", "description", "prompt"}));
  summary.Set("status", status.empty() ? std::string(kStatusPending) : std::move(status));
  summary.Set("blockedBy", std::move(open));
  if (std::string owner = platform::TrimSpace(textOf(task.Get("owner"))); !owner.empty()) {
    summary.Set("owner", std::move(owner));
  }
  return summary;
}

// Builds one line from a summary, adding the owner and blocker parts only when they have content,
// for example "#4 [pending] Write tests (agent-1) [blocked by #2, #3]". Pass the result of
// TaskListSummary, because the blockers are printed as they stand, completed or not.
std::string FormatTaskListLine(const jsonvalue::Object& summary) {
  std::string line = "#" + textOf(summary.Get("id")) + " [" +
                     textOf(summary.Get("status")) + "] " +
                     textOf(summary.Get("subject"));
  if (std::string owner = platform::TrimSpace(textOf(summary.Get("owner"))); !owner.empty()) {
    line += " (" + owner + ")";
  }
  if (auto blockers = TaskStringList(summary.Get("blockedBy")); !blockers.empty()) {
    line += " [blocked by #" + joinIDs(blockers) + "]";
  }
  return line;
}

std::string FormatTaskGetResult(const jsonvalue::Object& view) {
  std::string text = "Task #" + textOf(view.Get("id")) + ": " +
                     textOf(view.Get("subject"));
  text += "\nStatus: " + textOf(view.Get("status"));
  text += "\nDescription: " + textOf(view.Get("description"));
  // The link lines are left out when their lists are empty, while the status and description lines
  // always appear.
  if (auto ids = TaskStringList(view.Get("blockedBy")); !ids.empty()) text += "\nBlocked by: #" + joinIDs(ids);
  if (auto ids = TaskStringList(view.Get("blocks")); !ids.empty()) text += "\nBlocks: #" + joinIDs(ids);
  return text;
}

jsonvalue::Object MergeTaskMetadata(const jsonvalue::Object& task, const jsonvalue::Object& patch) {
  const jsonvalue::Value& current = task.Get("metadata");
  // A "metadata" value that is not an object is ignored, and merging starts from an empty object.
  jsonvalue::Object merged = current.IsObject() ? jsonvalue::CloneMap(current.AsObject()) : jsonvalue::Object::New();
  // The merge is one level deep: {"a": 1, "b": 2} with patch {"b": null, "c": 3} gives {"a": 1,
  // "c": 3}, and a nested object in the patch replaces the old one whole.
  for (const auto& member : patch.Members()) {
    if (member.value.IsAbsent()) {
      merged.Erase(member.key);
    } else {
      merged.Set(member.key, jsonvalue::CloneValue(member.value));
    }
  }
  return merged;
}

std::vector<std::string> TaskStringList(const jsonvalue::Value& value) {
  std::vector<std::string> out;
  if (value.IsString()) return tool::SplitCSV(value.AsString());
  if (const auto* typed = value.AsStringList()) {
    for (const std::string& s : *typed) {
      if (std::string t = platform::TrimSpace(s); !t.empty()) out.push_back(std::move(t));
    }
    return out;
  }
  if (!value.IsList()) return out;
  for (const jsonvalue::Value& item : value.AsList().Items()) {
    // Numbers are accepted as ids here because textOf prints them: [1, " 2 ", ""] gives "1" and
    // "2".
    if (std::string t = platform::TrimSpace(textOf(item)); !t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string firstNonEmptyTaskString(const jsonvalue::Object& task, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    // A text of blanks counts as empty, so with subject "  " and description "Fix login" the keys
    // {"subject", "description"} give "Fix login".
    if (std::string t = platform::TrimSpace(textOf(task.Get(key))); !t.empty()) return t;
  }
  return "";
}

std::optional<jsonvalue::Object> TaskFromCreateInput(const jsonvalue::Object& input, std::string_view id) {
  if (platform::IsBlank(id)) return std::nullopt;
  // Uses the same parser and record builder as RunCreate, so both store the same record for the
  // same input and id. The parser's error message is dropped, and callers learn only that there is
  // no record.
  auto parsed = parseTaskCreateInput(input);
  if (!parsed) return std::nullopt;
  return newTaskRecord(*parsed, id);
}

}  // namespace quarn::tasklist
