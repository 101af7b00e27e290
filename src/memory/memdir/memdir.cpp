/*
 * Words the age of a memory for a model, lists scanned headers as a manifest and chooses the
 * permission bits for stored directories and files. The age texts build on each other: whole days
 * are computed once, then worded as an age or a warning, and the note and header forms wrap those.
 * Overloads without a time pass in the process clock, so the others give repeatable results for a
 * fixed |now|.
 */
#include "memory/memdir/memdir.h"

#include <fmt/format.h>

#include "platform/env/env.h"
#include "platform/text/text.h"

namespace quarn::memdir {

namespace {

constexpr int64_t kMillisPerDay = int64_t{24} * 60 * 60 * 1000;

constexpr std::string_view kIsolationEnv = "QUARN_RUNTIME_ISOLATION";

// Trimmed and compared without regard to case, so " Enforced " counts; an unset variable does not.
bool managedRuntime() {
  std::optional<std::string> value = platform::Getenv(kIsolationEnv);
  return value && platform::EqualFold(platform::TrimSpace(*value), "enforced");
}

}  // namespace

// The managed modes give the group the same rights as the owner; others get none either way.
mode_t StoreDirectoryMode() { return managedRuntime() ? 0770 : 0700; }
mode_t StoreFileMode() { return managedRuntime() ? 0660 : 0600; }

bool IsMemoryType(std::string_view type) {
  return type == "user" || type == "project" || type == "feedback" || type == "reference";
}

int64_t MemoryAgeDays(int64_t modifiedUnixMilli, platform::Time now) {
  const int64_t nowMilli = now.UnixMilli();
  // Compared before subtracting, so that no difference overflows.
  if (modifiedUnixMilli >= nowMilli) return 0;
  // Unsigned arithmetic holds the distance even between a far negative time and a far positive
  // one. The division rounds down: 47 hours are 1 day, 48 hours are 2.
  return static_cast<int64_t>((static_cast<uint64_t>(nowMilli) - static_cast<uint64_t>(modifiedUnixMilli)) /
                              kMillisPerDay);
}

std::string MemoryAge(int64_t modifiedUnixMilli, platform::Time now) {
  const int64_t days = MemoryAgeDays(modifiedUnixMilli, now);
  if (days == 0) return "today";
  if (days == 1) return "yesterday";
  return platform::FormatInt(days) + " days ago";
}

std::string MemoryFreshnessText(int64_t modifiedUnixMilli, platform::Time now) {
  const int64_t days = MemoryAgeDays(modifiedUnixMilli, now);
  // The empty text is also a signal: MemoryFreshnessNote and MemoryHeader choose their form by it,
  // so moving this threshold changes both.
  if (days <= 1) return "";
  return "This memory is " + platform::FormatInt(days) +
         " days old. Memories are point-in-time observations, not live state \u2014 claims about code "
         "behavior or file:line citations may be outdated. Verify against current code before asserting "
         "as fact.";
}

std::string MemoryFreshnessNote(int64_t modifiedUnixMilli, platform::Time now) {
  std::string text = MemoryFreshnessText(modifiedUnixMilli, now);
  if (text.empty()) return "";
  return "<system-reminder>" + text + "</system-reminder>\n";
}

std::string MemoryFreshnessNote(int64_t modifiedUnixMilli) {
  return MemoryFreshnessNote(modifiedUnixMilli, platform::Now());
}

std::string MemoryHeader(std::string_view path, int64_t modifiedUnixMilli, platform::Time now) {
  std::string stale = MemoryFreshnessText(modifiedUnixMilli, now);
  if (!stale.empty()) return stale + "\n\nMemory: " + std::string(path) + ":";
  // Reached only for 0 or 1 days, so the age here is "today" or "yesterday".
  return "Memory (saved " + MemoryAge(modifiedUnixMilli, now) + "): " + std::string(path) + ":";
}

std::string MemoryHeader(std::string_view path, int64_t modifiedUnixMilli) {
  return MemoryHeader(path, modifiedUnixMilli, platform::Now());
}

std::string FormatMemoryManifest(const std::vector<Header>& headers) {
  std::string out;
  for (const Header& header : headers) {
    if (!out.empty()) out += '\n';
    out += "- ";
    if (!header.Type.empty()) out += "[" + header.Type + "] ";
    // Converted to UTC because the format below ends in a literal Z.
    const platform::CivilTime t = platform::FromUnixMilli(header.MtimeMs).UTC().Civil();
    out += header.Filename;
    out += fmt::format(" ({:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z)", t.year, t.month, t.day, t.hour,
                       t.minute, t.second, t.nanosecond / 1000000);
    // A blank description leaves out the colon as well.
    if (std::string description = platform::TrimSpace(header.Description); !description.empty()) {
      out += ": " + description;
    }
  }
  return out;
}

}  // namespace quarn::memdir
