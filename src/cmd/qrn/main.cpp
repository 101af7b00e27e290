#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/qrn/entry.h"
#include "quarn/client/session.h"

int main(int argc, char** argv) {
  // One malloc arena unless the environment names a number: a session's
  // threads mostly take turns, and an arena each keeps freed memory of its
  // own, so a long session's resident set grew with every thread that had
  // allocated a turn's transient buffers.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quarn::qrn::Main(args, quarn::client::NewSession);
}
