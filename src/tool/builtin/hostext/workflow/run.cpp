#include "tool/builtin/hostext/workflow/run.h"

namespace quarn::hostext::workflow {

platform::Result<tool::Result> Run(const platform::Context&, const WorkflowRunner&, const TaskFunctions&,
                                   const std::string&, const tool::Request&) {
  return std::unexpected(platform::Error("workflow: not available in this build"));
}

}  // namespace quarn::hostext::workflow
