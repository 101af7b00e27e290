#include "memory/memdir/memdir.h"

#include "platform/text/text.h"

namespace quarn::memdir {

namespace {

constexpr int64_t kMillisPerDay = int64_t{24} * 60 * 60 * 1000;

constexpr std::string_view kStaleMemoryWarning =
    " Memories are point-in-time observations, not live state: claims about code behavior or "
    "file:line citations in it may be outdated. Verify them against the current code before "
    "asserting them as fact.";

}  // namespace

std::string MemoryHeader(std::string_view path, int64_t modifiedUnixMilli, platform::Time now) {
  const int64_t nowMilli = now.UnixMilli();
  // Compared before subtracting, so that no difference overflows.
  const int64_t days =
      modifiedUnixMilli >= nowMilli
          ? 0
          : static_cast<int64_t>((static_cast<uint64_t>(nowMilli) -
                                  static_cast<uint64_t>(modifiedUnixMilli)) /
                                 kMillisPerDay);
  if (days <= 1) {
    return "Memory (saved " + std::string(days == 0 ? "today" : "yesterday") + "): " +
           std::string(path) + ":";
  }
  return "This memory is " + platform::FormatInt(days) + " days old." +
         std::string(kStaleMemoryWarning) + "\n\nMemory: " + std::string(path) + ":";
}

std::string MemoryHeader(std::string_view path, int64_t modifiedUnixMilli) {
  return MemoryHeader(path, modifiedUnixMilli, platform::Now());
}

}  // namespace quarn::memdir
