#include "platform/file/descriptor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace quarn::platform {
namespace {

// Waits until |fd| is ready for |events| or |ctx| ends. Returns 0, or an
// errno of poll; a context that ends reports through |ended|.
int waitReady(const Context& ctx, int fd, short events, bool& ended) {
  ended = false;
  if (!ctx.Cancelable()) {
    pollfd p{fd, events, 0};
    return RetryOnEintr([&] { return ::poll(&p, 1, -1); }) < 0 ? errno : 0;
  }
  if (ctx.Done()) {
    ended = true;
    return 0;
  }
  // The callback owns the eventfd, so a late run never writes to a closed
  // or reused descriptor.
  auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake->valid()) return errno;
  Context::Registration reg = ctx.OnDone([wake] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake->get(), &one, sizeof one);
  });
  pollfd p[2] = {{fd, events, 0}, {wake->get(), POLLIN, 0}};
  if (RetryOnEintr([&] { return ::poll(p, 2, -1); }) < 0) return errno;
  ended = p[1].revents != 0 && p[0].revents == 0;
  return 0;
}

Result<void> writeAll(const Context& ctx, int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return Fail(MakeSysError("write", EIO));
    if (errno != EAGAIN) return Fail(MakeSysError("write", errno));
    bool ended = false;
    if (int err = waitReady(ctx, fd, POLLOUT, ended); err != 0) return Fail(MakeSysError("poll", err));
    if (ended) return Fail(ctx.Err().value_or(Canceled()));
  }
  return {};
}

}  // namespace

Result<void> WriteAll(int fd, std::string_view data) { return writeAll(Context::Background(), fd, data); }

void WriteStderrOnce(std::string_view line) {
  static std::mutex* mu = new std::mutex;  // used until the process ends
  static std::set<std::string, std::less<>>* written = new std::set<std::string, std::less<>>;
  {
    std::lock_guard lock(*mu);
    if (!written->emplace(line).second) return;
  }
  IgnoreResult(WriteAll(STDERR_FILENO, line));  // nowhere is left to report it
}

Result<void> WriteAll(const Context& ctx, int fd, std::string_view data) { return writeAll(ctx, fd, data); }

Result<std::string> ReadAll(int fd, size_t maxBytes) {
  std::string out;
  constexpr size_t kChunk = 64 * 1024;
  // A regular file's size is known: room for it (and the byte that tells a
  // grown file) is taken at once and filled by as few reads as it allows.
  bool sized = false;
  if (struct stat st; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min(static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(maxBytes)) + 1);
    sized = true;
  }
  for (;;) {
    // One byte past the limit tells a file of exactly |maxBytes| from a
    // longer one without reading further.
    const size_t room = maxBytes - out.size();
    const size_t chunk = sized && out.capacity() > out.size() ? out.capacity() - out.size() : kChunk;
    const size_t want = room < chunk ? room + 1 : chunk;
    const size_t used = out.size();
    ssize_t n = 0;
    // The room is read into as it is, without first being cleared.
    out.resize_and_overwrite(used + want, [&](char* data, size_t) {
      n = RetryOnEintr([&] { return ::read(fd, data + used, want); });
      return used + (n > 0 ? static_cast<size_t>(n) : 0);
    });
    if (n == 0) return out;
    if (n < 0) {
      if (errno != EAGAIN) return Fail(MakeSysError("read", errno));
      pollfd p{fd, POLLIN, 0};
      if (RetryOnEintr([&] { return ::poll(&p, 1, -1); }) < 0) return Fail(MakeSysError("poll", errno));
      continue;
    }
    if (out.size() > maxBytes) return Fail("read: more than " + std::to_string(maxBytes) + " bytes");
  }
}

}  // namespace quarn::platform
