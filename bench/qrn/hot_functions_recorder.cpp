// Linked into a qrn built with -finstrument-functions by
// bench/qrn/hot_functions.sh: writes each function the first time it runs,
// as its offset from the executable's start in hex, one line each, to
// QRN_HOT_OUT/<pid> (a directory fixed at compile time, since the harness
// gives qrn an environment of its own). A forked child inherits what its
// parent saw and writes only what it adds.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

extern "C" char __executable_start;

namespace {

constexpr size_t kSlots = size_t{1} << 17;  // well above the functions of one run
std::atomic<uintptr_t> seen[kSlots];        // offset + 1, 0 for a free slot
std::atomic<int> out{-1};
std::atomic<pid_t> outPid{0};

__attribute__((no_instrument_function)) void write(uintptr_t offset) {
  const pid_t pid = ::getpid();
  int fd = out.load();
  if (fd < 0 || outPid.load() != pid) {
    char path[256];
    std::snprintf(path, sizeof path, "%s/%d", QRN_HOT_OUT, static_cast<int>(pid));
    fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    out.store(fd);
    outPid.store(pid);
  }
  char line[32];
  const int n = std::snprintf(line, sizeof line, "%lx\n", static_cast<unsigned long>(offset));
  if (fd >= 0) (void)!::write(fd, line, static_cast<size_t>(n));
}

}  // namespace

extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* fn, void*) {
  const uintptr_t offset = reinterpret_cast<uintptr_t>(fn) - reinterpret_cast<uintptr_t>(&__executable_start);
  for (size_t i = (offset * 0x9E3779B97F4A7C15ull) >> 47;; i = (i + 1) & (kSlots - 1)) {
    uintptr_t slot = seen[i].load(std::memory_order_relaxed);
    if (slot == 0 && seen[i].compare_exchange_strong(slot, offset + 1)) {
      write(offset);
      return;
    }
    if (slot == offset + 1) return;
  }
}

extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {}
