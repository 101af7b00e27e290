// The consolidation ("dream") job: at most once per interval, and only
// after enough other sessions, a forked subagent reorganises the memory
// store; after each main-conversation turn in the background, or on the
// host's request.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "agent/context/state.h"
#include "agent/runtime/memory_jobs.h"
#include "config/config.h"
#include "memory/autodream/autodream.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "session/paths.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kAutoDreamSourceName = "auto_dream";
constexpr int64_t kAutoDreamMaxTurns = 10;
constexpr auto kLockRefreshInterval = std::chrono::minutes(10);

// The zero defaults stand for no sessions counted and no next check time known, as when the
// runtime or runner is missing.
AutoDreamOutcome skippedDream(std::string_view reason, int64_t sessions = 0, int64_t next = 0) {
  return AutoDreamOutcome{.Status = "skipped", .Reason = std::string(reason), .SessionsReviewed = sessions,
                          .NextCheckAtMS = next};
}

AutoDreamOutcome failedDream(std::string_view reason) {
  return AutoDreamOutcome{.Status = "failed", .Reason = std::string(reason)};
}

std::string wrapped(std::string_view prefix, const platform::Error& err) {
  return std::string(prefix) + err.message();
}

}  // namespace

// A plain function, so that it can be handed to the lock code as its test for whether a holder is
// still running.
bool autoDreamProcessRunning(int64_t pid) { return autodream::ProcessIsRunning(pid); }

// Returns the IDs of the other sessions whose transcript changed after sinceMS. A blank or
// unreadable directory gives an empty list, which the session gate sees as no activity rather than
// as an error.
std::vector<std::string> autoDreamSessionsTouchedSince(std::string_view dir, int64_t sinceMS,
                                                       std::string_view currentSessionID) {
  const std::string directory = platform::TrimSpace(dir);
  if (directory.empty()) return {};
  DIR* d = ::opendir(directory.c_str());
  if (d == nullptr) return {};
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(d)) names.emplace_back(entry->d_name);
  ::closedir(d);
  // The order readdir gives is unspecified; sorting makes the list, and the prompt built from it,
  // the same for the same files.
  std::sort(names.begin(), names.end());
  const std::string current = platform::TrimSpace(currentSessionID);
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (!name.ends_with(".jsonl")) continue;
    // Drops the six characters of ".jsonl": "abc.jsonl" gives "abc", and a file named just
    // ".jsonl" gives an empty ID and is skipped.
    std::string id = name.substr(0, name.size() - 6);
    if (id.empty() || id == current) continue;
    struct stat st {};
    // A link is judged by its own modification time, not its target's. A file that vanished since
    // the listing is skipped.
    if (::lstat((directory + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // Seconds and nanoseconds are joined into milliseconds: 5 s and 250000000 ns give 5250. The
    // comparison is strict, so a file changed exactly at sinceMS does not count.
    const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (modified > sinceMS) out.push_back(std::move(id));
  }
  return out;
}

// The recorder's actual transcript path has precedence; the directory derived from the config
// serves only while that path is blank.
std::string autoDreamTranscriptDir(const session::RecorderSnapshot& snapshot) {
  if (!platform::IsBlank(snapshot.TranscriptPath)) return platform::Dir(platform::TrimSpace(snapshot.TranscriptPath));
  return session::ProjectDir(snapshot.Config.ConfigDir, snapshot.Config.CWD);
}

std::vector<std::string> autoDreamAdditionalDirectories(const memory::Store& store, std::string_view transcriptDir,
                                                        std::string_view workingDir) {
  std::vector<std::string> out = autoMemoryAdditionalDirectories(store, workingDir);
  const std::string transcripts = platform::TrimSpace(transcriptDir);
  if (!transcripts.empty()) {
    const std::string cleaned = platform::Clean(transcripts);
    // A directory already granted is not added twice, and "." is dropped. The comparison is on
    // cleaned text, so "/a/b/" matches an existing "/a/b".
    if (cleaned != "." && std::find(out.begin(), out.end(), cleaned) == out.end()) out.push_back(cleaned);
  }
  return out;
}

// When the host decides the timing, scheduleAutoDream does nothing and a run starts only through
// TryAutoDream. The value is trimmed and compared without regard to case.
bool MemoryJobs::autoDreamWakeManagedByHost() const {
  Config config = configSnapshot();
  auto it = config.Env.find("QUARN_AUTO_DREAM_WAKE_MODE");
  return it != config.Env.end() && platform::EqualFold(platform::TrimSpace(it->second), "host");
}

// The disabling variable beats the enabling one, and both beat the setting; without any of them
// the job is off, unlike automatic memory itself.
bool MemoryJobs::autoDreamEnabled() const {
  Config config = configSnapshot();
  if (env::LookupTruthy(config.Env, "QUARN_DISABLE_AUTO_DREAM")) return false;
  if (env::LookupTruthy(config.Env, "QUARN_ENABLE_AUTO_DREAM")) return true;
  return RuntimeSettingsSnapshot(config).Profile().AutoDreamEnabled.value_or(false);
}

bool MemoryJobs::autoDreamGateOpen() const {
  const config::SettingsReadScope gateSettings;  // both switches from one reading
  if (env::LookupTruthy(configSnapshot().Env, "QUARN_REMOTE")) return false;
  if (!autoMemoryEnabled()) return false;
  return autoDreamEnabled();
}

std::pair<int64_t, double> MemoryJobs::autoDreamConfig() const {
  settings::Profile profile = RuntimeSettingsSnapshot(configSnapshot()).Profile();
  int64_t sessions = profile.AutoDreamMinSessions;
  double hours = profile.AutoDreamMinHours;
  if (sessions < 1) sessions = autodream::kDefaultMinSessions;
  // Written as a negated comparison so that NaN also falls back to the default, which a test for
  // hours <= 0 would let through.
  if (!(hours > 0)) hours = autodream::kDefaultMinHours;
  return {sessions, hours};
}

// Waits up to 60 seconds for the jobs in progress. Only the context's own error is returned:
// reaching the deadline with a job still running is not reported as a failure.
platform::Result<void> MemoryJobs::Drain(const platform::Context& ctx) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Woken by each run's end: most runs a turn's end begins are over within
  // a millisecond (a closed gate), and a process that ends right after its
  // turn waits for that and no longer.
  auto wake = ctx.OnDone([this] { state_.Wake(); });
  state_.WaitIdle(deadline, [&ctx] { return ctx.Done(); });
  if (auto err = ctx.Err()) return std::unexpected(*err);
  return {};
}

void MemoryJobs::scheduleAutoDream(const platform::Context& ctx) {
  if (autoDreamWakeManagedByHost()) return;
  // Counted as running before it is queued, so a Drain that starts in between already waits for
  // it. Each path must call EndDream once: the task at its end, or the refusal branch below if the
  // pool takes nothing.
  state_.BeginDream();
  // The turn's end or interruption does not stop the attempt.
  platform::Context detached = platform::WithoutCancel(ctx);
  auto submitted = state_.Pool().TrySubmit([this, detached](const platform::Context&) {
    (void)consolidate(detached);
    state_.EndDream();
  });
  if (!submitted) state_.EndDream();
}

// Runs in the caller's thread under the caller's context, so here, unlike in the scheduled form, a
// cancellation does reach the run. It is counted in the same way, so Drain waits for it too.
std::pair<AutoDreamOutcome, std::optional<platform::Error>> MemoryJobs::TryAutoDream(const platform::Context& ctx) {
  state_.BeginDream();
  auto outcome = consolidate(ctx);
  state_.EndDream();
  return outcome;
}

// Goes through the checks from cheap to costly, and only then takes the lock and runs the agent. A
// skip carries no error; a failure carries one along with its reason.
std::pair<AutoDreamOutcome, std::optional<platform::Error>> MemoryJobs::consolidate(const platform::Context& ctx) {
  if (auto err = ctx.Err()) return {failedDream("cancelled"), *err};
  if (!links_.Session) return {skippedDream("runtime_unavailable"), std::nullopt};
  if (!autoDreamGateOpen()) return {skippedDream("gate_closed"), std::nullopt};
  agenttool::AgentRunner runner = links_.Runner();
  if (!runner) return {skippedDream("runner_unavailable"), std::nullopt};
  std::optional<memory::Store> found = memoryStore();
  if (!found) return {skippedDream("memory_store_unavailable"), std::nullopt};
  const memory::Store& store = *found;
  // The links are checked again on each attempt, since the store may have changed after it was
  // initialised.
  if (auto links = memory::CheckStoreLinks(store); !links) {
    recordAutoMemoryError("auto dream refused", links.error());
    return {failedDream("memory_store_unavailable"), links.error()};
  }

  const platform::Time now = platform::Now();
  const auto [minSessions, minHours] = autoDreamConfig();
  const int64_t last = autodream::ReadLastConsolidatedAt(store.TopicDirectory);
  const int64_t lastScan = state_.LastDreamScanMS();
  // The first evaluation has no sessions to judge, and serves to learn from the times alone
  // whether a scan is due. If not, the attempt ends before the transcript directory is read.
  autodream::GateDecision first = autodream::Evaluate(now, last, lastScan, {}, "", minHours, minSessions);
  if (!first.Scanned) return {skippedDream(first.Reason, 0, first.NextCheckAtMS), std::nullopt};

  const session::RecorderSnapshot snapshot = links_.Session->Snapshot();
  const std::string currentID = platform::TrimSpace(links_.Session->CurrentSessionID(""));
  const std::string transcriptDir = autoDreamTranscriptDir(snapshot);
  std::vector<std::string> touched = autoDreamSessionsTouchedSince(transcriptDir, last, currentID);
  // Stored even if the session gate then refuses, so that the next attempt sees this scan through
  // lastScan.
  state_.SetLastDreamScanMS(now.UnixMilli());
  // The last scan time is passed as 0 here, because the scan just made would otherwise count
  // against this same evaluation.
  autodream::GateDecision second = autodream::Evaluate(now, last, 0, touched, currentID, minHours, minSessions);
  const int64_t counted = static_cast<int64_t>(second.Sessions.size());
  if (!second.Ready) return {skippedDream("session_gate", counted, second.NextCheckAtMS), std::nullopt};

  const int64_t pid = ::getpid();
  // There are three outcomes: an error, false when the lock was not granted, and true. Only an
  // error is a failure; false is reported as a skip.
  auto acquired = autodream::TryAcquireConsolidationLock(store.TopicDirectory, now, pid, autoDreamProcessRunning);
  if (!acquired) {
    platform::Error err(wrapped("获取 AutoDream 执行锁: ", acquired.error()), acquired.error());
    recordAutoMemoryError("auto dream lock failed", err);
    return {failedDream("lock_failed"), err};
  }
  if (!*acquired) return {skippedDream("already_running", counted, second.NextCheckAtMS), std::nullopt};

  // The lock is renewed while the run lasts, so that a run longer than the
  // stale age is not taken for a dead one.
  platform::WithCancelResult refresh = platform::WithCancel(platform::Context());
  // The task owns copies of the directory and process ID, since it can outlast this function by a
  // moment after the cancel. Its context is not derived from the caller's, so a cancelled caller
  // does not end the renewal while the agent is still winding down.
  platform::IgnoreResult(state_.Pool().TrySubmit(
      [topic = store.TopicDirectory, pid, until = refresh.ctx](const platform::Context& pool) {
        auto next = std::chrono::steady_clock::now() + kLockRefreshInterval;
        // Short waits, so that neither the run's end nor the pool's stop waits
        // for a whole interval.
        while (!until.WaitFor(std::chrono::seconds(1)) && !pool.Done()) {
          // The loop wakes about once a second but renews only when ten minutes have passed, so
          // roughly 600 waits lie between two renewals.
          if (std::chrono::steady_clock::now() < next) continue;
          platform::IgnoreResult(autodream::RefreshConsolidationLock(topic, pid));
          next = std::chrono::steady_clock::now() + kLockRefreshInterval;
        }
      }));
  auto ran = runAutoDream(ctx, runner, transcriptDir, second.Sessions, store, autoDreamRunInput(currentID));
  // The renewal is told to stop before the lock is released or the success recorded, whether the
  // run succeeded or not.
  refresh.cancel();
  // A failed run releases the lock and skips RecordConsolidation. The caller's context decides the
  // reason: "cancelled" if it is done, otherwise "execution_failed".
  if (!ran) {
    platform::IgnoreResult(autodream::ReleaseConsolidationLock(store.TopicDirectory, pid));
    platform::Error err(wrapped("执行 AutoDream: ", ran.error()), ran.error());
    recordAutoMemoryError("auto dream failed", err);
    return {failedDream(ctx.Done() ? "cancelled" : "execution_failed"), err};
  }
  // Reached only after a successful run. If recording fails, the outcome is "record_failed" and no
  // saved event is queued, although the agent may already have changed files.
  if (auto recorded = autodream::RecordConsolidation(store.TopicDirectory, pid); !recorded) {
    platform::IgnoreResult(autodream::ReleaseConsolidationLock(store.TopicDirectory, pid));
    platform::Error err(wrapped("记录 AutoDream 成功时间: ", recorded.error()), recorded.error());
    recordAutoMemoryError("auto dream record failed", err);
    return {failedDream("record_failed"), err};
  }
  // Must come before the outcome is built, which moves the written paths out of ran.
  queueMemorySavedEvent(ran->second, "Improved");
  // The next check is counted from the end of the run, not from its start: with minHours 1.5 it
  // lies 5400000 ms after this point.
  AutoDreamOutcome done{.Status = "completed",
                        .Reason = "completed",
                        .SessionsReviewed = counted,
                        .NextCheckAtMS = platform::Now().UnixMilli() + static_cast<int64_t>(minHours * 3600000),
                        .Summary = std::move(ran->first),
                        .WrittenPaths = std::move(ran->second)};
  return {std::move(done), std::nullopt};
}

AutoMemoryExtractionInput MemoryJobs::autoDreamRunInput(std::string_view sessionID) const {
  // Messages stay empty without a conversation. No fallback models are offered, so TaskModel
  // decides from the environment, settings, conversation and config alone.
  AutoMemoryExtractionInput input;
  if (std::shared_ptr<context::State> conversation = links_.Conversation()) input.Messages = conversation->MutableMessages();
  input.Model = TaskModel({});
  input.SessionID = platform::TrimSpace(sessionID);
  input.SystemPrompt = links_.SystemPrompt();
  return input;
}

// Builds the forked agent's request and runs it to its end. It returns the agent's summary and the
// store paths it wrote, which consolidate passes to the saved event and the outcome.
platform::Result<std::pair<std::string, std::vector<std::string>>> MemoryJobs::runAutoDream(
    const platform::Context& ctx, const agenttool::AgentRunner& runner, std::string_view transcriptDir,
    const std::vector<std::string>& sessions, const memory::Store& store, const AutoMemoryExtractionInput& input) {
  const std::string cwd = links_.Session ? links_.Session->Snapshot().Config.CWD : std::string();
  protocol::AgentRunRequest request;
  request.AdditionalDirectories = autoDreamAdditionalDirectories(store, transcriptDir, cwd);
  request.AgentID = "auto-dream-" + (input.SessionID.empty() ? std::string("maintenance") : input.SessionID);
  request.AgentType = std::string(kAutoDreamSourceName);
  request.AllowedTools = autoMemoryAgentAllowedTools(store);
  // On top of the shared memory rules the agent may edit the store's index file and read the
  // transcripts. The transcript directory gets read rules only, even though it is among the
  // additional directories.
  request.AllowedTools.push_back(exactFileToolRule("Edit", store.Entrypoint));
  for (std::string& rule : readRulesForDirectory(transcriptDir)) request.AllowedTools.push_back(std::move(rule));
  request.ContentReplacements = currentContentReplacementRecords(input.SessionID);
  request.CWD = cwd;
  request.Description = "Consolidate durable memories";
  request.ForkContextMessages = forkContextMessages(input.Messages);
  request.ForkLabel = std::string(kAutoDreamSourceName);
  request.ForkParentSystemPrompt = input.SystemPrompt;
  request.IsFork = true;
  // Together with the skipped transcript this keeps the run bounded: at most ten turns, and no
  // transcript of its own that a later scan could count as a session.
  request.MaxTurns = kAutoDreamMaxTurns;
  request.Mode = "acceptEdits";
  request.Model = input.Model;
  request.Name = "Memory Dream";
  request.Prompt = autodream::BuildPrompt(store.TopicDirectory, store.Entrypoint, transcriptDir, sessions);
  request.QuerySource = std::string(kAutoDreamSourceName);
  request.SkipTranscript = true;
  auto result = memoryAgentRunOutcome(runner(ctx, request));
  if (!result) return std::unexpected(result.error());
  // Output is preferred, and Result is used only when Output is blank; the summary may still be
  // empty if both are.
  std::string summary = platform::TrimSpace(!platform::IsBlank(result->Output) ? result->Output : result->Result);
  return std::pair{std::move(summary), memoryPathsWrittenByAgent(store, *result)};
}

}  // namespace quarn::runtime
