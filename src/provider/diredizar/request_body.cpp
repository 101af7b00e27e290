#include "provider/diredizar/request_body.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>

#include "platform/kept/kept.h"
#include "platform/text/text.h"
#include "provider/diredizar/betas.h"
#include "provider/diredizar/internal.h"
#include "provider/diredizar/ordered_json.h"
#include "provider/diredizar/payload.h"
#include "provider/diredizar/prompt_cache.h"

namespace quarn::diredizar {

namespace {

using jsonvalue::Kind;
using jsonvalue::Object;
using jsonvalue::Value;

constexpr std::string_view kMarshalFailed = "provider: marshal diredizar request failed: ";
// Deeper trees are never compared: they count as changed.
constexpr int kCompareDepthLimit = 64;
// The least room a kept body has for the requests after it.
constexpr size_t kBodyRoomMin = 16384;

platform::Error marshalFailure(const platform::Error& cause) {
  return platform::Error(std::string(kMarshalFailed) + cause.message(), cause);
}

enum class SentRole : uint8_t { kOther, kUser, kAssistant };

SentRole sentRoleOf(std::string_view trimmed) {
  if (trimmed == "user") return SentRole::kUser;
  if (trimmed == "assistant") return SentRole::kAssistant;
  return SentRole::kOther;
}

bool writtenAlike(const Value& a, const Value& b, int depth = 0);

// Shared elements at once, else element by element.
template <class T, class Same>
bool elementsAlike(std::span<const T> a, std::span<const T> b, int depth, Same same) {
  if (a.data() == b.data() && a.size() == b.size()) return true;
  if (a.size() != b.size() || depth >= kCompareDepthLimit) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

// Whether |a| and |b| are written alike: shared nodes at once, otherwise
// member by member, floating numbers bit for bit (0 and -0 are written
// differently though they compare equal).
bool writtenAlike(const Value& a, const Value& b, int depth) {
  const Kind kind = a.kind();
  if (kind != b.kind()) return false;
  const auto alike = [depth](const Value& x, const Value& y) { return writtenAlike(x, y, depth + 1); };
  switch (kind) {
    case Kind::kFloat32:
    case Kind::kFloat64: return std::bit_cast<uint64_t>(a.AsDouble()) == std::bit_cast<uint64_t>(b.AsDouble());
    case Kind::kList: return elementsAlike(a.Items(), b.Items(), depth, alike);
    case Kind::kObject:
      return elementsAlike(a.Members(), b.Members(), depth, [&](const jsonvalue::Member& x, const jsonvalue::Member& y) {
        return x.key == y.key && alike(x.value, y.value);
      });
    case Kind::kObjectList:
      return elementsAlike(std::span<const Object>(*a.AsObjectList()), std::span<const Object>(*b.AsObjectList()),
                           depth, [&](const Object& x, const Object& y) { return alike(Value(x), Value(y)); });
    default: return a == b;
  }
}

// A request message the body lists (one with a role).
struct SentMessage {
  const provider::Message* message;
  SentRole role;
};

// The conversation a request belongs to: its cache settings' source, agent
// and key.
std::string conversationKey(const provider::Request& request) {
  if (!request.PromptCache) return {};
  const provider::PromptCacheConfig& c = *request.PromptCache;
  std::string key;
  key.reserve(c.QuerySource.size() + c.AgentID.size() + c.Key.size() + 2);
  key.append(c.QuerySource).push_back('\n');
  key.append(c.AgentID).push_back('\n');
  key.append(c.Key);
  return key;
}

}  // namespace

// One message of a kept body. Its text runs from the end of the one before
// it plus the comma (from 1, after "[", for the first) to |end|, counted
// from the start of the messages text.
struct KeptMessage {
  Value content;  // the request's content, held so that its nodes stay what they were
  uint32_t end = 0;
  uint8_t role : 2 = 0;  // a SentRole
  // Written the same when its content and role are: false for the message
  // that carried the cache marker and for other roles.
  bool reusable : 1 = false;
  bool references : 1 = false;  // written with cache references
  bool cacheReference : 1 = false;
  bool cacheEdits : 1 = false;
};

struct BodyTextCache::Conversation {
  std::string key;
  // Written again in place by the next request once the call that sent it
  // let it go.
  std::shared_ptr<std::string> body;
  size_t messagesAt = 0;  // where the messages text starts in |body|
  bool toolResultIDs = false;
  MessageStrip strip = MessageStrip::kNone;
  std::vector<KeptMessage> messages;
};

platform::Result<RequestBody> buildRequestBody(const Options& options, const provider::Request& request,
                                               bool stream, std::string_view transport) {
  platform::Result<Object> built = buildPayloadWithStream(options, request, stream);
  if (!built) return platform::Fail(built.error());
  RequestBody out;
  out.Betas = requestBetasForEndpointAndTransport(options.Betas, request.Betas, *built, request.Model,
                                                  options.BaseURL, options.Env, transport);
  out.Body = finalizePayloadForEndpoint(*built, out.Betas, request.Model, options.BaseURL, options.Env);
  platform::Result<std::string> bytes = marshalPayload(out.Body);
  if (!bytes) return platform::Fail(marshalFailure(bytes.error()));
  out.Bytes = std::make_shared<const std::string>(std::move(*bytes));
  return out;
}

BodyTextCache::BodyTextCache() = default;
BodyTextCache::~BodyTextCache() = default;

platform::Result<RequestBody> BodyTextCache::Build(const Options& options, const provider::Request& request,
                                                   bool stream, std::string_view transport) {
  const PromptCacheOptions cache = payloadPromptCacheOptions(options, request);
  platform::Result<Object> frame = buildPayloadAround(options, request, stream, cache, {});
  if (!frame) return platform::Fail(frame.error());
  // An extra body may bring messages of its own: those are sent instead.
  if (const Value& placed = frame->Get("messages"); !placed.IsObjectList() || !placed.empty()) {
    return buildRequestBody(options, request, stream, transport);
  }

  std::vector<SentMessage> sent;
  sent.reserve(request.Messages.size());
  for (const provider::Message& message : request.Messages) {
    const std::string_view role = platform::TrimSpaceView(message.Role);
    if (!role.empty()) sent.push_back({&message, sentRoleOf(role)});
  }
  const size_t n = sent.size();

  std::unique_ptr<Conversation> kept;
  std::string key = conversationKey(request);
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(kept_.begin(), kept_.end(), [&](const auto& c) { return c->key == key; });
    if (it != kept_.end()) {
      kept = std::move(*it);
      kept_.erase(it);
    }
  }
  if (!kept) {
    kept = std::make_unique<Conversation>();
    kept->key = std::move(key);
  }

  const bool toolResultIDs = requiresToolResultIDCompatibility(options.BaseURL);
  const ptrdiff_t marker = messageCacheMarkerIndex(n, cache);
  std::vector<Object> built(n);
  std::vector<MessageFacts> facts(n);
  bool markerPlaced = false;
  auto build = [&](size_t i, bool references) {
    Object message = encodeBodyMessage(*sent[i].message);
    stripMessageCacheControl(message);
    if (static_cast<ptrdiff_t>(i) == marker) markerPlaced = addCacheControlToMessage(message, cache.cacheControl());
    if (references) addCacheReferencesToMessage(message);
    if (toolResultIDs) addToolResultIDCompatibilityToMessage(message);
    facts[i] = bodyMessageFacts(message);
    built[i] = std::move(message);
  };
  // Earlier messages get cache references only once the marker is placed.
  if (marker >= 0) build(static_cast<size_t>(marker), false);
  const ptrdiff_t referencedBelow = cache.UseCachedMicrocompact && markerPlaced ? marker : 0;
  auto references = [referencedBelow](size_t i) { return static_cast<ptrdiff_t>(i) < referencedBelow; };

  size_t reused = 0;
  if (kept->toolResultIDs == toolResultIDs) {
    const size_t limit = std::min(n, kept->messages.size());
    while (reused < limit) {
      KeptMessage& k = kept->messages[reused];
      const Value& content = sent[reused].message->Content;
      if (!k.reusable || static_cast<ptrdiff_t>(reused) == marker ||
          k.role != static_cast<uint8_t>(sent[reused].role) || k.references != references(reused) ||
          !writtenAlike(k.content, content)) {
        break;
      }
      // An equal copy replaces the kept content: what is kept is the
      // conversation's own, and the next comparison is at once.
      k.content = content;
      facts[reused] = MessageFacts{.CacheReference = k.cacheReference, .CacheEdits = k.cacheEdits};
      ++reused;
    }
  }
  MessageFacts all;
  for (size_t i = 0; i < n; ++i) {
    if (i >= reused && built[i].IsNull()) build(i, references(i));
    all.CacheReference = all.CacheReference || facts[i].CacheReference;
    all.CacheEdits = all.CacheEdits || facts[i].CacheEdits;
  }

  RequestBody out;
  out.Betas = requestBetasForMessageFacts(options.Betas, request.Betas, *frame, all, request.Model,
                                          options.BaseURL, options.Env, transport);
  out.Body = finalizePayloadForEndpoint(*frame, out.Betas, request.Model, options.BaseURL, options.Env);
  const MessageStrip strip = messageStripForEndpoint(out.Betas, request.Model, options.BaseURL, options.Env);
  if (strip != kept->strip) {
    for (size_t i = 0; i < reused; ++i) build(i, references(i));
    reused = 0;
  }

  auto giveBack = [this](std::unique_ptr<Conversation> c) {
    std::lock_guard lock(mu_);
    kept_.insert(kept_.begin(), std::move(c));
    if (kept_.size() > kConversations) kept_.pop_back();
  };
  // Written in the full build's order: what comes before the messages,
  // then the messages, then the rest.
  size_t messagesAt = std::string::npos;
  platform::Result<std::string> frameText = marshalPayloadFrame(out.Body, messagesAt);
  if (!frameText && messagesAt == std::string::npos) {
    giveBack(std::move(kept));
    return platform::Fail(marshalFailure(frameText.error()));
  }
  const size_t keptLength = reused > 0 ? kept->messages[reused - 1].end : 1;
  std::string tail;
  std::vector<size_t> ends;
  ends.reserve(n - reused);
  for (size_t i = reused; i < n; ++i) {
    if (i > 0) tail.push_back(',');
    if (auto r = appendPayloadMessage(tail, stripBodyMessage(Value(built[i]), strip)); !r) {
      giveBack(std::move(kept));
      return platform::Fail(marshalFailure(r.error()));
    }
    ends.push_back(keptLength + tail.size());
  }
  if (!frameText) {
    giveBack(std::move(kept));
    return platform::Fail(marshalFailure(frameText.error()));
  }

  const std::string_view head = std::string_view(*frameText).substr(0, messagesAt);
  const std::string_view rest = std::string_view(*frameText).substr(messagesAt);
  const size_t size = head.size() + keptLength + tail.size() + 1 + rest.size();
  std::shared_ptr<std::string> bytes;
  if (reused > 0 && kept->body.use_count() == 1 && kept->messagesAt == messagesAt &&
      std::string_view(*kept->body).starts_with(head) && kept->body->capacity() >= size) {
    // The previous body is no one else's: its kept messages stay where they are.
    bytes = std::move(kept->body);
    bytes->resize(messagesAt + keptLength);
  } else {
    bytes = std::make_shared<std::string>();
    // Room for the next requests to be written in place: a body kept between
    // turns and moved often leaves holes in the heap. An eighth of it (a few
    // pages at least) lasts a long conversation many turns; the room is kept
    // as long as the body is, so twice its size would cost a conversation's
    // worth again.
    bytes->reserve(size + std::max<size_t>(size / 8, kBodyRoomMin));
    bytes->append(head);
    if (reused > 0) {
      bytes->append(*kept->body, kept->messagesAt, keptLength);
    } else {
      bytes->push_back('[');
    }
  }
  bytes->append(tail);
  bytes->push_back(']');
  bytes->append(rest);
  out.Bytes = bytes;
  out.ReusedMessages = reused;

  // Offsets are kept in 32 bits.
  if (n == 0 || keptLength + tail.size() >= UINT32_MAX) return out;
  kept->messages.resize(reused);
  // The list lives as long as the conversation.
  platform::ReserveKept(kept->messages, n);
  for (size_t i = reused; i < n; ++i) {
    KeptMessage k;
    k.content = sent[i].message->Content;
    k.end = static_cast<uint32_t>(ends[i - reused]);
    k.role = static_cast<uint8_t>(sent[i].role) & 3;
    k.reusable = static_cast<ptrdiff_t>(i) != marker && sent[i].role != SentRole::kOther;
    k.references = references(i);
    k.cacheReference = facts[i].CacheReference;
    k.cacheEdits = facts[i].CacheEdits;
    kept->messages.push_back(std::move(k));
  }
  kept->body = std::move(bytes);
  kept->messagesAt = messagesAt;
  kept->toolResultIDs = toolResultIDs;
  kept->strip = strip;
  giveBack(std::move(kept));
  return out;
}

}  // namespace quarn::diredizar
