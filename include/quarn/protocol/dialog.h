#pragma once

// Elicitation and user-dialog records: the argument and result of the
// callbacks that the stdio server serves by asking its host.

#include <string>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::protocol {

// Every key left out when empty.
struct ElicitationRequest {
  std::string ServerName;             // "server_name"
  std::string Message;                // "message"
  std::string Mode;                   // "mode"
  std::string URL;                    // "url"
  std::string ElicitationID;          // "elicitation_id"
  jsonvalue::Object RequestedSchema;  // "requested_schema"
  std::string Title;                  // "title"
  std::string DisplayName;            // "display_name"
  std::string Description;            // "description"
};

struct UserDialogRequest {
  std::string DialogKind;     // "dialog_kind"
  jsonvalue::Object Payload;  // "payload"
  std::string ToolUseID;      // "tool_use_id"
};

// The host's answer to a dialog, any keys.
using UserDialogResponse = jsonvalue::Object;

jsonvalue::Object ToMap(const ElicitationRequest& r);
jsonvalue::Object ToMap(const UserDialogRequest& r);
platform::Result<ElicitationRequest> DecodeElicitationRequest(const jsonvalue::Value& v);
platform::Result<UserDialogRequest> DecodeUserDialogRequest(const jsonvalue::Value& v);

}  // namespace quarn::protocol
