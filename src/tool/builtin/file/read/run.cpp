#include "tool/builtin/file/read/run.h"

namespace quarn::fileread {

platform::Result<tool::Result> Run(const platform::Context&, const tool::Request&, const file::FileEnv&) {
  return std::unexpected(platform::Error("read: not available in this build"));
}

}  // namespace quarn::fileread
