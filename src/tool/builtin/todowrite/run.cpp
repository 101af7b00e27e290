/*
 * Validates a replacement to-do list and works out which list to store. Run sends the request
 * through parseInput, which checks the top-level fields and hands the array to normalizeTodos; a
 * failure there comes back as an error result paired with the old list. NormalizeForRestore starts
 * at normalizeTodos, since it already holds the array. Both finish with allCompleted, which swaps
 * a finished list for an empty one. Nothing is kept between calls: the old list comes in as an
 * argument and the new one goes out in the return value.
 */
#include "tool/builtin/todowrite/run.h"

#include <array>

#include <fmt/core.h>

#include "platform/text/text.h"

namespace quarn::todowrite {

namespace {

constexpr std::string_view kTodosKey = "todos";
// The refusal text in normalizeTodos spells these values out and allCompleted compares with
// "completed" directly, so a change here has to be made there too.
constexpr std::array<std::string_view, 3> kStatuses = {"pending", "in_progress", "completed"};

// The normalised list, or the first item's failure.
platform::Result<jsonvalue::List> normalizeTodos(const jsonvalue::List& todos) {
  jsonvalue::List out = jsonvalue::List::New(todos.size());
  size_t index = 0;
  for (const jsonvalue::Value& item : todos.Items()) {
    auto fail = [index](std::string_view what) {
      return platform::Fail(fmt::format("todos[{}]{}", index, what));
    };
    if (!item.IsObject()) return fail(" must be an object");
    const jsonvalue::Object& o = item.AsObject();
    const jsonvalue::Value& content = o.Get("content");
    if (!content.IsString()) return fail(".content must be a string");
    if (content.AsString().empty()) return fail(".content: Content cannot be empty");
    const jsonvalue::Value& active = o.Get("activeForm");
    if (!active.IsString()) return fail(".activeForm must be a string");
    if (active.AsString().empty()) return fail(".activeForm: Active form cannot be empty");
    const jsonvalue::Value& status = o.Get("status");
    bool known = false;
    for (std::string_view s : kStatuses) known = known || (status.IsString() && status.AsString() == s);
    if (!known) return fail(".status must be one of pending, in_progress, completed");
    // Rebuilt from the three checked fields alone, so extra members of an item are dropped, not
    // refused.
    out.Append(jsonvalue::Value(jsonvalue::Object{
        {"content", content}, {"status", status}, {"activeForm", active}}));
    ++index;
  }
  return out;
}

// An empty list counts as completed, which is harmless to both callers because they answer with an
// empty list anyway.
bool allCompleted(const jsonvalue::List& todos) {
  for (const jsonvalue::Value& item : todos.Items()) {
    if (!item.IsObject()) return false;
    const jsonvalue::Value& status = item.AsObject().Get("status");
    if (!status.IsString() || platform::TrimSpace(status.AsString()) != "completed") return false;
  }
  return true;
}

platform::Result<jsonvalue::List> parseInput(const jsonvalue::Object& input) {
  for (const auto& member : input.Members()) {
    if (member.key != kTodosKey) {
      return platform::Fail("unrecognized input field " + platform::Quote(member.key));
    }
  }
  const jsonvalue::Value* todos = input.Find(kTodosKey);
  if (todos == nullptr) return platform::Fail(std::string("missing required todos"));
  if (!todos->IsList()) return platform::Fail(std::string("todos must be an array"));
  return normalizeTodos(todos->AsList());
}

}  // namespace

platform::Result<std::pair<tool::Result, jsonvalue::List>> Run(const jsonvalue::List& previous,
                                                                const tool::Request& request) {
  auto todos = parseInput(request.Input.IsNull() ? jsonvalue::Object::New() : request.Input);
  // Bad input is a normal return value holding an error result, not a failed platform::Result.
  if (!todos) return std::pair{tool::ErrorResult(todos.error().message()), previous};
  tool::Result result;
  result.Content.push_back(protocol::ResultContentBlock{.Text = std::string(kModifiedText), .Type = "text"});
  result.StructuredOutput = jsonvalue::Object{
      {"oldTodos", jsonvalue::Value(previous.IsNull() ? jsonvalue::List::New() : previous)},
      {"newTodos", jsonvalue::Value(*todos)}};
  // Only the stored list is emptied. With one item, now completed, "newTodos" still shows that
  // item while the stored list has none.
  jsonvalue::List stored = allCompleted(*todos) ? jsonvalue::List::New() : *todos;
  return std::pair{std::move(result), std::move(stored)};
}

std::optional<jsonvalue::List> NormalizeForRestore(const jsonvalue::List& todos) {
  auto normalized = normalizeTodos(todos);
  // The failure message is discarded; the caller learns only that there is nothing to restore.
  if (!normalized) return std::nullopt;
  if (allCompleted(*normalized)) return jsonvalue::List::New();
  return std::move(*normalized);
}

}  // namespace quarn::todowrite
