// The sandbox's seccomp helper as a program of its own: what qrn does when
// re-entered with the helper flag, without loading qrn. The sandbox starts
// it for every command, so it links nothing but the C library and the
// helper step itself.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/seccomp/seccomp.h"

extern char** environ;

int main(int argc, char** argv) {
  // The command learns it runs under qrn, as it does through the re-entry.
  ::setenv("QUARN_RUNTIME_KIND", "qrn", 1);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  quarn::platform::SeccompHelperOutcome helper = quarn::platform::RunSeccompHelper(args, environment);
  if (!helper.handled) {
    helper.error = quarn::platform::Error(std::string(quarn::platform::kSeccompHelperFlag) +
                                          " requires filter path and executable");
  }
  const std::string line =
      "qrn sandbox helper: " + (helper.error ? helper.error->message() : std::string("failed")) + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}
