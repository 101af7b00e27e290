/*
 * Converts two dialog records to JSON objects and back, using the same snake_case keys in both
 * directions. Writing leaves out empty members and reading leaves missing or null keys at their
 * defaults, so an empty member comes back empty.
 */
#include "quarn/protocol/dialog.h"

#include "protocol/structdecode/record_map.h"

namespace quarn::protocol {

using jsonvalue::Object;
using jsonvalue::Value;
using namespace structdecode;

Object ToMap(const ElicitationRequest& r) {
  // Nine matches the Put calls below, the most keys this map can get.
  Object m = Object::New(9);
  PutString(m, "server_name", r.ServerName);
  PutString(m, "message", r.Message);
  PutString(m, "mode", r.Mode);
  PutString(m, "url", r.URL);
  PutString(m, "elicitation_id", r.ElicitationID);
  PutObject(m, "requested_schema", r.RequestedSchema);
  PutString(m, "title", r.Title);
  PutString(m, "display_name", r.DisplayName);
  PutString(m, "description", r.Description);
  return m;
}

Object ToMap(const UserDialogRequest& r) {
  Object m = Object::New(3);
  PutString(m, "dialog_kind", r.DialogKind);
  PutObject(m, "payload", r.Payload);
  PutString(m, "tool_use_id", r.ToolUseID);
  return m;
}

platform::Result<ElicitationRequest> DecodeElicitationRequest(const Value& v) {
  Fields f(v, "ElicitationRequest");
  ElicitationRequest r;
  f.String("server_name", r.ServerName);
  f.String("message", r.Message);
  f.String("mode", r.Mode);
  f.String("url", r.URL);
  f.String("elicitation_id", r.ElicitationID);
  f.Object("requested_schema", r.RequestedSchema);
  f.String("title", r.Title);
  f.String("display_name", r.DisplayName);
  f.String("description", r.Description);
  // A reader that runs after a failed one does nothing, so this single check covers the nine reads
  // above. On failure the partly filled record is dropped and the first error is returned.
  return Finish(f, std::move(r));
}

platform::Result<UserDialogRequest> DecodeUserDialogRequest(const Value& v) {
  Fields f(v, "UserDialogRequest");
  UserDialogRequest r;
  f.String("dialog_kind", r.DialogKind);
  f.Object("payload", r.Payload);
  f.String("tool_use_id", r.ToolUseID);
  return Finish(f, std::move(r));
}

}  // namespace quarn::protocol
