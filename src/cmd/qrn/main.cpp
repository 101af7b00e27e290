#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/qrn/entry.h"
#include "quarn/client/session.h"

namespace {

// Whether the environment sets the malloc parameter itself, by its own
// variable or as a glibc tunable.
bool mallocSetByEnvironment(const char* variable, const char* tunable) {
  if (std::getenv(variable) != nullptr) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::strstr(tunables, tunable) != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena unless the environment names a number: a session's
  // threads mostly take turns, and an arena each keeps freed memory of its
  // own, so a long session's resident set grew with every thread that had
  // allocated a turn's transient buffers.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 1);
  // A turn frees a few hundred KiB at the heap's top. Given back at once,
  // it was faulted in again by the next turn, at a cost that grew with the
  // conversation; up to 4 MiB of free top is kept instead. Blocks of 1 MiB
  // and more are mapped apart and returned when freed, so one large tool
  // result does not stay resident.
  if (!mallocSetByEnvironment("MALLOC_TRIM_THRESHOLD_", "malloc.trim_threshold")) {
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
  }
  if (!mallocSetByEnvironment("MALLOC_MMAP_THRESHOLD_", "malloc.mmap_threshold")) {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int code = quarn::qrn::Main(args, quarn::client::NewSession);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return code;  // the sanitizers check for leaks and races at exit
#else
  // Main has ended the session, its threads and children, and written its
  // lines: what exit would still run is the destructors of objects that
  // only free memory and every library's finalizers, each paging in code
  // the process never ran, between the result line and the exit. What must
  // still happen at the end registers with at_quick_exit; stdio is flushed.
  std::fflush(nullptr);
  std::quick_exit(code);
#endif
}
