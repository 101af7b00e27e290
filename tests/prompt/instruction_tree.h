#pragma once

// A temporary tree with a managed root ("managed"), a configuration
// directory ("config") and a project ("anc/proj" unless named), with the
// instruction switches of the process environment cleared.

#include <string>
#include <string_view>

#include "prompt/instructions.h"
#include "support/temp_dir.h"

namespace quarn::prompt {

struct InstructionTree {
  testing::TempDir dir;
  testing::ScopedEnv disable{"QUARN_DISABLE_ZADIVO_MDS", std::nullopt};
  testing::ScopedEnv disableProject{"QUARN_DISABLE_PROJECT_INSTRUCTIONS", std::nullopt};
  testing::ScopedEnv simple{"QUARN_SIMPLE", std::nullopt};
  testing::ScopedEnv additional{"QUARN_ADDITIONAL_DIRECTORIES_ZADIVO_MD", std::nullopt};
  testing::ScopedEnv additional2{"ZUDOZA_ZUZO_ADDITIONAL_DIRECTORIES_ZADIVO_MD", std::nullopt};
  std::string project = "anc/proj";

  std::string p(std::string_view rel) const { return dir.Join(rel).string(); }
  void write(std::string_view rel, std::string_view text) const { dir.WriteFile(rel, text); }

  LoadOptions options() const {
    LoadOptions o;
    o.ConfigDir = p("config");
    o.ManagedRoot = p("managed");
    o.ManagedSettings = jsonvalue::Object::New();
    o.ProjectRoot = p(project);
    o.WorkingDirectory = p(project);
    return o;
  }
};

}  // namespace quarn::prompt
