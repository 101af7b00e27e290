#include "tool/builtin/file/write/run.h"

namespace quarn::filewrite {

platform::Result<tool::Result> Run(const platform::Context&, const tool::Request&, const file::FileEnv&) {
  return std::unexpected(platform::Error("write: not available in this build"));
}

}  // namespace quarn::filewrite
