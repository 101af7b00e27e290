#pragma once

// The bounds of one model answer, the same for every provider: the bytes of
// content it delivers, the input of one tool call and the number of its tool
// calls. An answer is held whole until it ends (the loop joins its deltas,
// then decodes, records and sends it), so what it may hold is what the
// process may grow by; past a bound the stream is cut and the call fails.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "provider/request.h"

namespace quarn::provider {

// Text, thinking, signatures and tool input of one answer together. The
// largest output models offer is a few hundred thousand tokens, well under
// 2 MiB of text; 8 MiB leaves room for that and keeps the copies a finished
// answer takes on its way (message, transcript, host line) far below the
// process's own budget.
inline constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;
// What a block costs beyond its content (its message, its transcript
// line), counted against the answer's bytes: legitimate answers hold a few
// dozen blocks, and thousands of tiny ones grow the conversation as surely
// as text does.
inline constexpr std::size_t kAnswerBlockBytes = 1024;
// The input of one tool call: a whole file written at once fits easily.
inline constexpr std::size_t kMaxToolInputBytes = 4 * 1024 * 1024;
// Tool calls of one answer. Models make a few, rarely a few dozen, at
// once; more is a runaway answer that would flood the host with questions.
inline constexpr std::size_t kMaxAnswerToolCalls = 64;

// Which bound an answer passed.
enum class AnswerLimit { kAnswerBytes, kToolInputBytes, kToolCalls };

// The failure of an answer past a bound; never retried, since the same
// request would bring the same answer.
struct AnswerLimitError {
  AnswerLimit Limit = AnswerLimit::kAnswerBytes;

  std::string Error() const;
};

platform::Error NewAnswerLimitError(AnswerLimit limit);

// Counts the events of one answer as they are handed on.
class AnswerBounds {
 public:
  // Fails, before |event| goes anywhere, once it takes the answer past a
  // bound.
  platform::Result<void> Observe(const StreamEvent& event);

 private:
  std::size_t bytes_ = 0;
  std::size_t toolCalls_ = 0;
  std::map<int64_t, std::size_t> toolInput_;  // by block index
};

// |handler| behind |bounds|: an event past a bound is not handed on and ends
// the stream with the bound's error.
EventHandler BoundedEventHandler(AnswerBounds& bounds, const EventHandler& handler);

// The events of a whole (non-streamed) answer, unless they pass a bound.
platform::Result<std::vector<StreamEvent>> BoundedAnswer(std::vector<StreamEvent> events);

}  // namespace quarn::provider
