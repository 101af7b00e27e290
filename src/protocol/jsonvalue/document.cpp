#include <array>
#include <cstring>
#include <mutex>
#include <new>

#include "protocol/jsonvalue/recurring.h"
#include "protocol/jsonvalue/value_internal.h"

// Kept keys and the building of a parsed document's block.

namespace quarn::jsonvalue::detail {

using A = DetailAccess;

// ---- Kept keys ------------------------------------------------------------

// Enough for the keys of every message kind the system reads, with room to
// spare; a few thousand at most.
constexpr size_t kInternSlots = 4096;
constexpr size_t kInternProbes = 8;
alignas(8) char gInternArena[128 * 1024];
const size_t kInternArenaBytes = sizeof gInternArena;

namespace {

std::atomic<const char*> gInternSlot[kInternSlots];
std::atomic<size_t> gInternUsed{0};

bool InternEquals(const char* entry, std::string_view key) noexcept {
  uint32_t n;
  std::memcpy(&n, entry, sizeof n);
  return n == key.size() && SameText(entry + sizeof n, key.data(), key.size());
}

// Room for one kept key, or null once the arena is full (it stays full).
char* InternRoom(std::string_view key) noexcept {
  const size_t need = (sizeof(uint32_t) + key.size() + 7) & ~size_t{7};
  if (gInternUsed.load(std::memory_order_relaxed) + need > kInternArenaBytes) return nullptr;
  const size_t at = gInternUsed.fetch_add(need, std::memory_order_relaxed);
  if (at + need > kInternArenaBytes) return nullptr;
  char* entry = gInternArena + at;
  const auto n = static_cast<uint32_t>(key.size());
  std::memcpy(entry, &n, sizeof n);
  std::memcpy(entry + sizeof n, key.data(), key.size());
  return entry;
}

}  // namespace

const char* InternKey(std::string_view key) noexcept {
  if (key.size() <= A::kKeyInlineMax || key.size() > kInternMax) return nullptr;
  const uint64_t h = TextHash(key);
  char* mine = nullptr;  // room taken for this key, if any
  for (size_t probe = 0; probe < kInternProbes; ++probe) {
    std::atomic<const char*>& slot = gInternSlot[(h + probe) & (kInternSlots - 1)];
    const char* entry = slot.load(std::memory_order_acquire);
    if (entry == nullptr) {
      if (mine == nullptr && (mine = InternRoom(key)) == nullptr) return nullptr;
      if (slot.compare_exchange_strong(entry, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return mine;
      }
      // Another thread filled the slot first: |entry| is its key.
    }
    if (InternEquals(entry, key)) return entry;
  }
  // A key whose slots are all taken by others is not kept; the room taken
  // for it, if any, stays unused.
  return nullptr;
}

// ---- Kept string values ---------------------------------------------------

namespace {
alignas(8) char gKeptArena[64 * 1024];
std::atomic<size_t> gKeptUsed{0};
}  // namespace

const char* KeepText(std::string_view text) noexcept {
  const size_t need = text.size();
  if (gKeptUsed.load(std::memory_order_relaxed) + need > sizeof gKeptArena) return nullptr;
  const size_t at = gKeptUsed.fetch_add(need, std::memory_order_relaxed);
  if (at + need > sizeof gKeptArena) return nullptr;
  // Only this thread writes these bytes; other threads see them through the
  // values that carry them, which are handed over with the usual ordering.
  std::memcpy(gKeptArena + at, text.data(), need);
  return gKeptArena + at;
}

}  // namespace quarn::jsonvalue::detail

namespace quarn::jsonvalue {

namespace {
// Few: a process has a handful of sessions and models, and the room kept
// texts share is mostly the reader's.
constexpr size_t kRecurringTexts = 16;
std::mutex gRecurringMu;
std::array<std::pair<const char*, size_t>, kRecurringTexts> gRecurring;  // under gRecurringMu
size_t gRecurringUsed = 0;                                               // under gRecurringMu
}  // namespace

Value RecurringString(std::string_view s) {
  if (s.size() <= DetailAccess::kSmallMax || s.size() > detail::kInternMax) return Value(s);
  std::lock_guard lock(gRecurringMu);
  for (size_t i = 0; i < gRecurringUsed; ++i) {
    const auto [text, size] = gRecurring[i];
    if (size == s.size() && std::memcmp(text, s.data(), size) == 0) {
      return DetailAccess::KeptString(text, size);
    }
  }
  if (gRecurringUsed == kRecurringTexts) return Value(s);
  const char* kept = detail::KeepText(s);
  if (kept == nullptr) return Value(s);
  gRecurring[gRecurringUsed++] = {kept, s.size()};
  return DetailAccess::KeptString(kept, s.size());
}

}  // namespace quarn::jsonvalue

namespace quarn::jsonvalue::detail {

// ---- Document blocks ------------------------------------------------------

void DocArena::Start() noexcept {
  if (!nodes_) {
    // Left uninitialised: only the pages a document uses are touched.
    nodes_.reset(new uint64_t[kNodeBytes / 8]);
    texts_.reset(new uint64_t[kTextBytes / 8]);
    moves_.reset(new uint32_t[kNodeBytes / 8]);
  }
  new (nodeHeader()) DocBlock();
  new (textHeader()) DocBlock();
  nodeHeader()->refs.store(kStandIn, std::memory_order_relaxed);
  textHeader()->refs.store(kStandIn, std::memory_order_relaxed);
  nodesUsed_ = sizeof(DocBlock);
  textsUsed_ = sizeof(DocBlock);
  made_ = 0;
  movesUsed_ = 0;
}

void DocArena::Finish(Value& root) {
  // References held now: each node and piece made, less those given back.
  const int64_t live = made_ + (int64_t{nodeHeader()->refs.load(std::memory_order_relaxed)} - kStandIn) +
                       (int64_t{textHeader()->refs.load(std::memory_order_relaxed)} - kStandIn);
  if (live <= 0) return;  // nothing of the buffers is reachable
  const size_t texts = textsUsed_ - sizeof(DocBlock);
  const size_t size = nodesUsed_ + texts;
  char* block = static_cast<char*>(::operator new(size));
  char* const nodes = reinterpret_cast<char*>(nodes_.get());
  std::memcpy(block, nodes, nodesUsed_);
  std::memcpy(block + nodesUsed_, reinterpret_cast<char*>(texts_.get()) + sizeof(DocBlock), texts);
  auto* header = new (block) DocBlock();
  header->refs.store(static_cast<uint32_t>(live), std::memory_order_relaxed);
  header->size = static_cast<uint32_t>(size);
  // Pieces move from the text buffer's numbering to the block's.
  const auto textShift = static_cast<uint32_t>(nodesUsed_ - sizeof(DocBlock));
  const uintptr_t nodeShift = reinterpret_cast<uintptr_t>(block) - reinterpret_cast<uintptr_t>(nodes);
  for (size_t i = 0; i < movesUsed_; ++i) {
    const uint32_t move = moves_[i];
    char* at = block + (move >> 1);
    if (move & 1) {
      A::MovePiece(*reinterpret_cast<Value*>(at), header, textShift);
    } else {
      uintptr_t word;
      std::memcpy(&word, at, sizeof word);
      word += nodeShift;
      std::memcpy(at, &word, sizeof word);
    }
  }
  switch (A::Rep(root)) {
    case A::kRepDocString:
      A::MovePiece(root, header, textShift);
      break;
    case A::kRepObject:
    case A::kRepList:
      A::MoveNode(root, nodeShift);
      break;
    default:
      break;
  }
}

}  // namespace quarn::jsonvalue::detail
