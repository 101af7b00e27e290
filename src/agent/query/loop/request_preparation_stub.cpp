#include "agent/query/loop/loop.h"
#include "agent/query/loop/model_messages.h"
#include "agent/query/loop/request_builder.h"
#include "agent/query/loop/tool_schemas.h"

namespace quarn::loop {

// A minimal request until full request building lands: the effective model,
// the conversation's messages, the output limit, the system prompt and the
// tools of the permission context.
platform::Result<provider::Request> Loop::prepareModelRequest(const RunOptions& options) {
  std::lock_guard lock(mu_);
  const provider::Config model = conversation_->Model();
  const PermissionContext permissions =
      options.PermissionContextFunc ? options.PermissionContextFunc() : options.PermissionContext;
  provider::Request request;
  request.Model = model.EffectiveModel();
  request.System = options.SystemPrompt;
  request.SystemBlocks = options.SystemPromptBlocks;
  request.Messages = BuildModelMessages(conversation_->Snapshot().MutableMessages);
  request.MaxTokens = requestMaxTokens(model, options.MaxOutputTokens);
  ToolSchemaOptions schemaOptions;
  schemaOptions.Model = request.Model;
  schemaOptions.Env = config_.Env.value_or(env::Map{});
  request.Tools = buildModelToolsWithOptions(tools_->AssemblePool(permissions),
                                             ctx_.ToolSchemaCache, schemaOptions);
  return request;
}

}  // namespace quarn::loop
