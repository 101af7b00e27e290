#include "tool/builtin/powershell/definition.h"

#include "platform/env/env.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "tool/schema.h"

namespace quarn::powershell {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "PowerShell";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Run a PowerShell command in the session's working directory.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.RequiresPermission = true;
  d.CancelSiblingsOnError = true;
  d.InterruptBehavior = std::string(tool::kInterruptCancel);
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 30000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "run PowerShell commands");
  return d;
}

platform::Result<std::string> FindPowerShellExecutableWithEnvironment(const env::Map& environment) {
  std::optional<std::string> path;
  if (auto it = environment.find("PATH"); it != environment.end()) {
    path = it->second;
  } else {
    path = platform::Getenv("PATH");
  }
  auto found = platform::LookPath("pwsh", path ? std::optional<std::string_view>(*path)
                                               : std::optional<std::string_view>(""));
  if (!found) return std::unexpected(platform::Error("powershell: no PowerShell executable found"));
  return found;
}

bool IsShellName(std::string_view name) {
  std::string lowered = platform::ToLower(platform::TrimSpaceView(name));
  return lowered == "pwsh" || lowered == "pwsh.exe" || lowered == "powershell" ||
         lowered == "powershell.exe";
}

}  // namespace quarn::powershell
