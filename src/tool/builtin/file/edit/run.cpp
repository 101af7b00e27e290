#include "tool/builtin/file/edit/run.h"

namespace quarn::fileedit {

platform::Result<tool::Result> Run(const platform::Context&, const tool::Request&, const file::FileEnv&) {
  return std::unexpected(platform::Error("edit: not available in this build"));
}

}  // namespace quarn::fileedit
