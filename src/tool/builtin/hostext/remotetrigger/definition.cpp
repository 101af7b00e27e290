#include "tool/builtin/hostext/remotetrigger/definition.h"

namespace quarn::hostext::remotetrigger {

namespace {

constexpr std::string_view kDescription =
    "Manage scheduled remote agents (triggers). The trigger backend is provided by the host adapter, "
    "so credentials never reach shell commands.\n\n"
    "Actions:\n"
    "- list: list all triggers\n"
    "- get: get one trigger by trigger_id\n"
    "- create: create a trigger from body\n"
    "- update: update a trigger by trigger_id with a partial update in body\n"
    "- run: run a trigger now by trigger_id\n\n"
    "The answer is the raw JSON of the trigger backend.";

}  // namespace

tool::JSONSchema InputSchema() {
  return tool::ObjectSchema(
      {
          {"action",
           {.Description = "Trigger operation.", .Type = "string",
            .Enum = tool::Enum({"list", "get", "create", "update", "run"})}},
          {"trigger_id",
           {.Description = "Trigger identifier for get, update, or run.", .Type = "string", .Pattern = "^[\\w-]+$"}},
          {"body", {.Description = "Request body for create or update.", .Type = "object", .AdditionalProperties = true}},
      },
      {"action"});
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "RemoteTrigger";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  d.ModelInputSchema = [] { return InputSchema(); };
  d.ConcurrencySafe = true;
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "manage scheduled remote agent triggers");
  return d;
}

}  // namespace quarn::hostext::remotetrigger
