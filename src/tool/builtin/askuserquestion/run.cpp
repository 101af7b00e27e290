#include "tool/builtin/askuserquestion/run.h"

namespace quarn::askuserquestion {

platform::Result<tool::Result> RunAskUserQuestionWithOptions(const platform::Context&,
                                                             const AskUserQuestionHandler&,
                                                             const std::string&, const std::string&,
                                                             const tool::Request&) {
  return std::unexpected(platform::Error("askuserquestion: not available in this build"));
}

}  // namespace quarn::askuserquestion
