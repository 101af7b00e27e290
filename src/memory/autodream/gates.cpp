// When a consolidation is due, and what its subagent is told.

#include <cmath>

#include "memory/autodream/autodream.h"
#include "platform/text/text.h"

namespace quarn::autodream {

namespace {

// A double, so that the division in Evaluate keeps fractions: 5400000 ms is 1.5 hours.
constexpr double kMillisPerHour = 3600000;
// As long as kScanThrottleMS, so a check made at the proposed time is just past the throttle of
// the scan that proposed it.
constexpr int64_t kNextCheckMS = 10 * 60 * 1000;
// Goes into the prompt's wording only; no code here counts the index lines.
constexpr int kIndexMaxLines = 200;

// Order and repeats are kept, and a repeat counts twice towards the session gate: {"a", "", "b",
// "a"} with current "b" gives {"a", "a"}.
std::vector<std::string> filterCurrentSession(const std::vector<std::string>& ids, std::string_view current) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (id.empty() || id == current) continue;
    out.push_back(id);
  }
  return out;
}

}  // namespace

// The gates run in the order time, scan throttle, sessions, and the first closed one returns, so
// Sessions and Scanned are filled only once the first two are open. Nothing is stored: the caller
// supplies the last scan time, and Scanned tells it whether the session gate was reached.
GateDecision Evaluate(platform::Time now, int64_t lastConsolidatedMS, int64_t lastScanMS,
                      const std::vector<std::string>& sessionIDs, std::string_view currentSessionID,
                      double minHours, int64_t minSessions) {
  // One bad limit resets both: 12 hours with 0 sessions becomes 24 hours and 5 sessions. The
  // negated comparison also catches NaN, which "minHours <= 0" would let through.
  if (!(minHours > 0) || minSessions < 1) {
    minHours = kDefaultMinHours;
    minSessions = kDefaultMinSessions;
  }
  const int64_t nowMS = (now.IsZero() ? platform::Now() : now).UnixMilli();
  // An unknown last run, given as 0, counts as decades ago and opens the time gate. A time in the
  // future gives negative hours and keeps it closed.
  const double hours = static_cast<double>(nowMS - lastConsolidatedMS) / kMillisPerHour;
  if (hours < minHours) {
    return GateDecision{.Ready = false,
                        .Reason = "time_gate",
                        .NextCheckAtMS = lastConsolidatedMS + static_cast<int64_t>(minHours * kMillisPerHour)};
  }
  // 0 means no scan yet and skips the throttle. With a last scan at 100000 and the time now
  // 400000, only 300000 ms have passed, so the next check is due at 700000.
  if (lastScanMS > 0 && nowMS - lastScanMS < kScanThrottleMS) {
    return GateDecision{.Ready = false, .Reason = "scan_throttle", .NextCheckAtMS = lastScanMS + kScanThrottleMS};
  }
  std::vector<std::string> sessions = filterCurrentSession(sessionIDs, currentSessionID);
  // Worked out before the list is moved into the result, and cast so that both sides of the
  // comparison are signed.
  const bool ready = static_cast<int64_t>(sessions.size()) >= minSessions;
  // The sessions are returned even when they are too few.
  return GateDecision{.Ready = ready,
                      .Reason = ready ? "ready" : "session_gate",
                      .Sessions = std::move(sessions),
                      .Scanned = true,
                      .NextCheckAtMS = nowMS + kNextCheckMS};
}

// The wording is fixed apart from the paths, the index limit and the sessions. The paths go in
// exactly as given, so they should be ones the subagent can use from where it runs.
std::string BuildPrompt(std::string_view memoryDir, std::string_view indexPath, std::string_view transcriptDir,
                        const std::vector<std::string>& sessionIDs) {
  const std::string dir(memoryDir);
  const std::string transcripts(transcriptDir);
  std::string out;
  out += "# Dream: Memory Consolidation\n\n";
  out += "This is a dream: a reflective pass over your memory files. Turn what recent sessions taught you into "
         "durable, well-organised memories, so that future sessions can orient themselves quickly.\n\n";
  out += "Memory directory: `" + dir +
         "`\nThe directory already exists: write to it with the Write tool directly, without creating it or "
         "checking for it.\n\n";
  out += "Memory index: `" + std::string(indexPath) + "`\n\n";
  out += "Session transcripts: `" + transcripts +
         "` (large JSONL files: search them narrowly, never read one whole)\n\n---\n\n";
  out += "## Phase 1 \u2014 Orient\n\n"
         "- List the memory directory and read the index.\n"
         "- Skim the existing topic files, so that you improve them rather than write duplicates.\n"
         "- If `" + dir + "/logs/` exists, review the daily logs in it.\n\n";
  out += "## Phase 2 \u2014 Gather recent signal\n\n"
         "Look for new information worth keeping, roughly in this order:\n\n"
         "1. The daily logs (`" + dir + "/logs/YYYY/MM/YYYY-MM-DD.md`).\n"
         "2. Memories that drifted from what the codebase shows now.\n"
         "3. A narrow search of the transcripts, for example:\n\n"
         "   ```\n   grep -rn \"<narrow term>\" " + transcripts + " --include=\"*.jsonl\" | tail -50\n   ```\n\n"
         "Do not read the transcripts exhaustively; look only for what you already suspect matters.\n\n";
  out += "## Phase 3 \u2014 Consolidate\n\n"
         "Write or update topic files in the memory directory, following the memory file format and the types of "
         "memory of the auto-memory section of your system prompt. Merge new information into existing topics "
         "rather than duplicating them, turn relative dates into absolute ones, and delete facts that were "
         "contradicted.\n\n";
  out += "## Phase 4 \u2014 Prune and index\n\n"
         "Keep the index under " + platform::FormatInt(kIndexMaxLines) +
         " lines and about 25 KB. Each entry is one line of under about 150 characters: a Markdown link to the "
         "topic file, a dash and a one-line hook. Never put memory content into the index. Remove pointers to "
         "stale memories, shorten lines over about 200 characters by moving the detail into the topic file, add "
         "pointers to new memories and resolve contradictions.\n\n---\n\n";
  out += "Return a brief summary of what you consolidated, updated or pruned, or say that nothing changed.\n";
  size_t listed = 0;
  std::string lines;
  // The list is built apart from |out| because its heading, written first, carries the count.
  // Blank IDs are neither counted nor listed: {"a", " ", "b"} gives "(2)" and two lines.
  for (const std::string& id : sessionIDs) {
    if (platform::IsBlank(id)) continue;
    ++listed;
    lines += "- " + id + "\n";
  }
  out += "\n## Additional context\n\n\n\n";
  // The two file names are spelled out here, so a change to kCompletionName or kActiveLockName has
  // to be repeated in this text.
  out += "**Tool constraints for this run:** Bash is limited to read-only commands (ls, find, grep, cat, stat, wc, "
         "head, tail and similar); anything that writes, redirects to a file or changes state is denied. The runtime "
         "owns `.consolidated-at` and `.consolidation-active`: neither read nor write them.\n\n";
  out += "Sessions since last consolidation (" + std::to_string(listed) + "):\n" + lines;
  return out;
}

}  // namespace quarn::autodream
