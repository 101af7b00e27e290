#include "tool/builtin/skill/run.h"

namespace quarn::skilltool {

namespace {
platform::Error unavailable() { return platform::Error("skill: not available in this build"); }
}  // namespace

platform::Result<tool::Result> RunSkill(const platform::Context&, const std::string&, const tool::Request&,
                                        const SkillEnvironment&) {
  return std::unexpected(unavailable());
}

platform::Result<tool::Result> RunResolvedSkill(const platform::Context&, const std::string&, std::string_view,
                                                const ResolvedRun&) {
  return std::unexpected(unavailable());
}

}  // namespace quarn::skilltool
