#pragma once

// The bytes and betas of one call's body. A client keeps the last bodies it
// wrote, one per conversation, with where each message's text ends in them;
// the next request of that conversation copies the text of its unchanged
// leading messages and builds and writes only the messages from the first
// change on. The bytes are always those of the full build.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "provider/diredizar/options.h"
#include "provider/request.h"

namespace quarn::diredizar {

struct RequestBody {
  // The body as sent; written from a cache, its "messages" is an empty list.
  jsonvalue::Object Body;
  std::vector<std::string> Betas;
  std::shared_ptr<const std::string> Bytes;
  // The leading messages whose text was copied from the previous body.
  size_t ReusedMessages = 0;
};

// The bodies a client wrote last, for the next requests of the same
// conversations. Calls may run at once: a conversation whose body is being
// written is built in full by another call meanwhile.
class BodyTextCache {
 public:
  BodyTextCache();
  ~BodyTextCache();
  BodyTextCache(const BodyTextCache&) = delete;
  BodyTextCache& operator=(const BodyTextCache&) = delete;

  // As buildRequestBody, the same bytes and betas.
  platform::Result<RequestBody> Build(const Options& options, const provider::Request& request, bool stream,
                                      std::string_view transport);

  // Conversations kept; the one used longest ago goes first.
  static constexpr size_t kConversations = 3;

 private:
  struct Conversation;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conversation>> kept_;  // the latest first
};

}  // namespace quarn::diredizar
