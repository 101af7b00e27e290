/*
 * Gives each usable host callback an id and files it three ways in one pass: the function under
 * its id, a command hook naming that id, and the id in the matcher's list for the initialize
 * request. Runner closes the loop by turning a requested id back into the function and its output
 * into an object. The three records have to agree on the ids, so they are built together.
 */
#include "agent/runtime/hook_registrar.h"

#include <fmt/format.h>

namespace quarn::runtime {

namespace {

// Seconds with fractions kept; written only for a positive timeout.
void setTimeout(jsonvalue::Object& object, platform::Duration timeout) {
  if (timeout.Nanoseconds() > 0) object.Set("timeout", timeout.Seconds());
}

}  // namespace

HookRegistrar NewHookRegistrar(const HookConfig& hooks) {
  HookRegistrar registrar;
  registrar.Initialization = jsonvalue::Object::New();
  // One counter spans every event and matcher, which keeps ids unique within the registrar. Empty
  // callbacks are skipped before it advances, so {a, empty, b} gets "hook_1" and "hook_2".
  int counter = 1;
  for (const auto& [event, matchers] : hooks) {  // the map keeps byte order
    jsonvalue::List eventMatchers = jsonvalue::List::New();
    for (const hook::Matcher& matcher : matchers) {
      std::vector<std::string> ids;
      std::vector<jsonvalue::Object> commandHooks;
      for (const hook::Callback& callback : matcher.Hooks) {
        if (!callback) continue;
        std::string id = fmt::format("hook_{}", counter++);
        registrar.Callbacks.emplace(id, callback);
        jsonvalue::Object command = jsonvalue::Object::New();
        command.Set("type", "callback");
        command.Set("callback_id", id);
        setTimeout(command, matcher.Timeout);
        commandHooks.push_back(std::move(command));
        // The id is moved only here, after the map and the command have used it.
        ids.push_back(std::move(id));
      }
      if (ids.empty()) continue;
      jsonvalue::Object payload = jsonvalue::Object::New();
      payload.Set("hookCallbackIds", jsonvalue::Value::StringListOf(ids));
      if (!matcher.Pattern.empty()) payload.Set("matcher", matcher.Pattern);
      setTimeout(payload, matcher.Timeout);
      eventMatchers.Append(std::move(payload));
      registrar.CommandHooks[event].push_back(
          hooks::CommandMatcher{.Matcher = matcher.Pattern, .Hooks = std::move(commandHooks)});
    }
    if (!eventMatchers.empty()) registrar.Initialization.Set(event, std::move(eventMatchers));
  }
  return registrar;
}

hooks::CallbackRunner HookRegistrar::Runner() const {
  if (Callbacks.empty()) return nullptr;
  // The runner holds its own copy of the map, so it keeps working after the registrar is gone.
  return [callbacks = Callbacks](const platform::Context& ctx,
                                 const hooks::CallbackRequest& request) -> platform::Result<jsonvalue::Object> {
    auto it = callbacks.find(request.CallbackID);
    if (it == callbacks.end()) {
      return platform::Fail(fmt::format("hook callback not found: {}", request.CallbackID));
    }
    auto output = it->second(ctx, hook::NewInput(request.Input), request.ToolUseID);
    if (!output) return std::unexpected(output.error());
    return hook::ToMap(*output);
  };
}

jsonvalue::Object CloneHookInitialization(const jsonvalue::Object& payload) {
  if (payload.IsNull() || payload.empty()) return jsonvalue::Object();
  return jsonvalue::CloneMapPreserveTypedSlices(payload);
}

}  // namespace quarn::runtime
