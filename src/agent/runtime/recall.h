#pragma once

// Recall of relevant memories into a query: whether a query recalls and
// with which text, the model-backed choice of topic files, and the
// background prefetch whose attachment the loop collects.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/message_view.h"
#include "memory/memdir/memdir.h"
#include "memory/store.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/queue/queue.h"
#include "platform/time/time.h"
#include "provider/client.h"
#include "quarn/protocol/message.h"

namespace quarn::runtime {

class MemoryJobs;

inline constexpr std::string_view kMemoryDiagnosticsComponent = "runtime.memory";
inline constexpr std::string_view kRelevantMemoriesAttachment = "relevant_memories";
inline constexpr int64_t kRelevantMemorySessionBudgetBytes = 61440;

// Skip reasons, in the order they are tested.
inline constexpr std::string_view kRecallSkipRuntimeUnavailable = "runtime_unavailable";
inline constexpr std::string_view kRecallSkipMemoryDisabled = "memory_disabled";
inline constexpr std::string_view kRecallSkipQuerySource = "query_source";
inline constexpr std::string_view kRecallSkipQueryIneligible = "query_ineligible";
inline constexpr std::string_view kRecallSkipSessionBudget = "session_budget";
inline constexpr std::string_view kRecallSkipStoreUnavailable = "store_unavailable";
inline constexpr std::string_view kRecallSkipSelectorUnavailable = "selector_unavailable";

// A query that recalls: its text, where the text came from ("explicit",
// "message", "recent_context"), the runtime's query source and the store.
struct MemoryRecallRequest {
  std::string query;
  std::string queryOrigin;
  std::string querySource;
  memory::Store store;
};

// --- The recall request ---------------------------------------------------

bool memoryRecallAllowsQuerySource(std::string_view source);
// Two words or more, or one word of at least 8 code points.
bool memoryRecallQueryEligible(std::string_view text);
// A short follow-up that leans on what came before ("continue", "继续").
bool memoryRecallLooksReferential(std::string_view text);
// The query text of one user message; "" for any other message.
std::string memoryRecallQueryFromMessage(const protocol::ReceivedMessage& message);
std::string lastUserTextForMemoryRecall(context::MessageView messages);
// The newest query before the newest user message.
std::string previousUserRecallQuery(context::MessageView messages);
// The query and its origin.
std::pair<std::string, std::string> resolveMemoryRecallQuery(std::string_view explicitText,
                                                             context::MessageView messages);
// Bytes of recalled memory content already in |messages|.
int64_t relevantMemoryBytes(context::MessageView messages);
// The tools used lately, newest first, case-insensitively distinct.
std::vector<std::string> recentToolNamesForMemoryRecall(context::MessageView messages);

// --- Selection -------------------------------------------------------------

// Sentinels that the selection's errors carry besides their cause.
const platform::Error& errMemoryRecallProviderRequest();  // "memory recall provider request failed"
const platform::Error& errMemoryRecallInvalidResponse();  // "memory recall response is invalid"

// The answer text one stream event carries: a text delta or the text of a
// starting text block; "" otherwise.
std::string providerTextDelta(std::string_view type, const jsonvalue::Object& raw);
// One line per memory: "- name [type]: description".
std::string formatMemoryManifestForRecall(const std::vector<memdir::Header>& memories);
std::string memoryRecallPrompt(std::string_view query, const std::vector<memdir::Header>& memories,
                               const std::vector<std::string>& recentTools);
// The names of {"selected_memories": [...]}, alone or inside one closed fence.
platform::Result<std::vector<std::string>> parseSelectedMemoryResponse(std::string_view text);
// The selector's model request.
provider::Request memoryRecallSelectionRequest(std::string_view model, std::string_view prompt);
// Asks |model| which of |memories| help with |query|; at most five offered
// names, in the answer's order.
platform::Result<std::vector<std::string>> selectRelevantMemoriesWithProvider(
    const platform::Context& ctx, provider::Client& client, std::string_view model,
    const std::vector<memdir::Header>& memories, std::string_view query,
    const std::vector<std::string>& recentTools);

// --- The prefetch ------------------------------------------------------------

inline constexpr size_t kRelevantMemoryMaxLines = 200;
inline constexpr size_t kRelevantMemoryMaxBytes = 4096;

// What a recalled file contributes: its text (cut to 200 lines and 4096
// bytes, with the truncation note when cut) and the kept line count when
// cut (0 otherwise); none when nothing was read. Only regular files are
// read, and no more of them than the cut needs.
struct RelevantMemoryContent {
  int64_t limit = 0;
  std::string content;
};
std::optional<RelevantMemoryContent> readRelevantMemoryContent(std::string_view path);

std::set<std::string, std::less<>> memoryPathSet(const std::vector<std::string>& paths);
// "canceled", "timeout", "provider_request_failed", "invalid_response" or
// "selection_failed".
std::string memoryRecallErrorCategory(const platform::Error& err);
platform::Result<protocol::ReceivedMessage> decodeRelevantMemoryAttachment(std::string_view sessionID,
                                                                           std::string_view uuid,
                                                                           const jsonvalue::List& entries);

// The recall of one query: a task beside the first model call whose single
// result the loop collects at an iteration boundary. Collect and Close run
// on the turn's task.
class RelevantMemoryPrefetch {
 public:
  struct Collected {
    std::optional<protocol::ReceivedMessage> message;
  };

  // The attachment, filtered against what was read meanwhile, once the task
  // has finished; nothing before, and nothing after the first take.
  std::vector<protocol::ReceivedMessage> Collect(int64_t iteration);
  // Cancels the task and reports how the recall went; once.
  void Close();

 private:
  friend class MemoryJobs;

  MemoryJobs* jobs_ = nullptr;
  std::string sessionID_;
  std::string selectorMode_ = "model";
  std::string querySource_;
  std::string queryOrigin_;
  platform::CancelFunc cancel_;
  std::shared_ptr<platform::BoundedQueue<Collected>> done_;
  platform::Time startedAt_;
  std::shared_ptr<std::atomic<int64_t>> settledAtUnixMilli_;
  int64_t consumedIteration_ = -1;
  bool consumed_ = false;
  bool closed_ = false;
};

}  // namespace quarn::runtime
