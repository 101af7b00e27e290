/*
 * Implements a tree of reference-counted values: a Value holds a scalar or short text in itself
 * and otherwise points to a counted node, while Object and List are handles on such nodes. Copies
 * share nodes, and a change first goes through UniqueObject or UniqueList, which copies a node
 * that has other owners. Object members stay sorted by key, and lookup, insertion, comparison and
 * the bulk builder MakeObject rely on that order. Containers cache whether a typed list lies below
 * them, and StateOf works it out again on demand. When the last reference goes, DestroyNode takes
 * a tree apart with a work list instead of recursion. SharedStringList and LineList gather strings
 * or lines piece by piece and hand over the result with Take.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <tuple>

#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"
#include "protocol/jsonvalue/shared_text.h"
#include "protocol/jsonvalue/tree.h"
#include "protocol/jsonvalue/value_internal.h"

namespace quarn::jsonvalue {

using detail::ListNode;
using detail::Node;
using detail::ObjectListNode;
using detail::ObjectNode;
using detail::RecordNode;
using detail::StringListNode;
using detail::StringMapNode;
using detail::StringNode;
using A = DetailAccess;

namespace {

// All-zero bytes are an absent Value, so this is usable even before dynamic
// initialisation runs.
const Value kAbsent;

// Index of the member with |key|, or members.size().
size_t FindIndex(const detail::MemberArray& members, std::string_view key) noexcept {
  const size_t n = members.size();
  if (key.size() <= A::kKeyInlineMax) {
    // Short keys are always stored inline, so one word compares them.
    const uintptr_t word = A::InlineKeyWord(key);
    // Up to 8 members a plain scan is used; larger objects fall through to the binary search
    // below, short keys included.
    if (n <= 8) {
      for (size_t i = 0; i < n; ++i) {
        if (A::KeyWord(members[i].key) == word) return i;
      }
      return n;
    }
  } else if (n <= 8) {
    for (size_t i = 0; i < n; ++i) {
      if (members[i].key == key) return i;
    }
    return n;
  }
  // Needs the members ascending under detail::KeyLess. lower_bound gives the first member not less
  // than the key, so equality is still to be checked: looking for "b" among "a" and "c" lands on
  // "c".
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const Member& m, std::string_view k) { return detail::KeyLess(m.key, k); });
  if (it != members.end() && it->key == key) return static_cast<size_t>(it - members.begin());
  return n;
}

// A null node reads as an empty object. The pointer leads into the node's member array, so a later
// insert or erase in that node may make it stale.
const Value* FindIn(const ObjectNode* node, std::string_view key) noexcept {
  if (!node) return nullptr;
  const size_t i = FindIndex(node->members, key);
  return i < node->members.size() ? &node->members[i].value : nullptr;
}

// A node the caller may change: |slot| is detached from other owners first.
ObjectNode* UniqueObject(ObjectNode*& slot) {
  if (!slot) {
    slot = ObjectNode::Make(0);
  } else if (!detail::Unique(slot)) {
    // The copy is made while our reference still holds the old node. Releasing first would let
    // another owner free it in the middle of the copy.
    auto* copy = ObjectNode::MakeCopy(*slot);
    detail::ReleaseObjectNode(slot);
    slot = copy;
  }
  return slot;
}

// Same as UniqueObject, for lists. It may replace the node in |slot|, so pointers into the items
// must be taken after the call, not before.
ListNode* UniqueList(ListNode*& slot) {
  if (!slot) {
    slot = ListNode::Make(0);
  } else if (!detail::Unique(slot)) {
    auto* copy = ListNode::MakeCopy(*slot);
    detail::ReleaseListNode(slot);
    slot = copy;
  }
  return slot;
}

// The member's value is returned as a reference the caller may change (a
// typed list can be placed through it, or under it), so the node's typed
// state is left to be resolved when a copy needs it.
Member* LowerBound(ObjectNode* node, std::string_view key) {
  auto& members = node->members;
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const Member& m, std::string_view k) { return detail::KeyLess(m.key, k); });
}

// The node must already be unique to the caller, since other owners would see the change.
void SetIn(ObjectNode* node, std::string_view key, Value value) {
  auto* it = LowerBound(node, key);
  // The new value may bring in a typed list or replace the one that was there, so the cached
  // answer is dropped and ResolveObject scans again when asked.
  node->state.store(detail::kStateUnknown, std::memory_order_relaxed);
  if (it != node->members.end() && it->key == key) {
    it->value = std::move(value);
    return;
  }
  // LowerBound's position is the one place where the key fits, so inserting there keeps the
  // members sorted and each key single.
  node->members.insert(it, Member{Key(key), std::move(value)});
}

// The cached state is left alone here: a new member starts absent, which is clean, and the callers
// wrap the reference in a Slot, whose touch() resets the state.
Value& FindOrAddIn(ObjectNode* node, std::string_view key) {
  auto* it = LowerBound(node, key);
  if (it != node->members.end() && it->key == key) return it->value;
  return node->members.insert(it, Member{Key(key), Value()})->value;
}

// Removing a member cannot bring in a typed list, so a state of clean stays true and needs no
// reset.
bool EraseIn(ObjectNode* node, std::string_view key) {
  const size_t i = FindIndex(node->members, key);
  if (i == node->members.size()) return false;
  node->members.erase(node->members.begin() + i);
  return true;
}

}  // namespace

namespace detail {
// Answers whether a typed list lies anywhere below this object, and caches it. StateOf on a nested
// object or list comes back here or to ResolveList, so unresolved levels are resolved on the way.
uint8_t ResolveObject(const ObjectNode* n) noexcept {
  uint8_t s = n->state.load(std::memory_order_relaxed);
  if (s != detail::kStateUnknown) return s;
  s = detail::kStateClean;
  for (const Member& m : n->members) {
    if (detail::StateOf(m.value) == detail::kStateTyped) {
      s = detail::kStateTyped;
      break;
    }
  }
  // Relaxed order is enough: threads that share the node may scan it at the same time, but they
  // reach the same answer, and no other data is published by this store.
  n->state.store(s, std::memory_order_relaxed);
  return s;
}

// The list counterpart of ResolveObject; the scan likewise stops at the first typed item.
uint8_t ResolveList(const ListNode* n) noexcept {
  uint8_t s = n->state.load(std::memory_order_relaxed);
  if (s != detail::kStateUnknown) return s;
  s = detail::kStateClean;
  for (const Value& v : n->items) {
    if (detail::StateOf(v) == detail::kStateTyped) {
      s = detail::kStateTyped;
      break;
    }
  }
  n->state.store(s, std::memory_order_relaxed);
  return s;
}
}  // namespace detail

namespace {
bool StringsEqual(std::string_view a, std::string_view b) noexcept { return a == b; }

}  // namespace

namespace detail {

// Null is accepted, so an empty or moved-from handle can be released without a check.
void ReleaseObjectNode(ObjectNode* n) noexcept {
  if (n && Unref(n)) DestroyNode(A::kRepObject, n);
}
void ReleaseListNode(ListNode* n) noexcept {
  if (n && Unref(n)) DestroyNode(A::kRepList, n);
}

namespace {

// These are the reps that DeleteContainer can take apart. DestroyNode frees the others directly,
// without the work list.
bool IsContainerRep(uint8_t rep) {
  return rep == A::kRepObject || rep == A::kRepList || rep == A::kRepObjectList;
}

// Gives back |count| references to a document's block at once.
void ReleaseBlock(Node* n, uint32_t count) noexcept {
  // A count of 0 is a no-op, so a caller can flush its tally before it has gathered anything.
  if (n == nullptr || count == 0) return;
  // When all that remain are ours, nobody else can be changing the count.
  if (n->refs.load(std::memory_order_acquire) == count ||
      n->refs.fetch_sub(count, std::memory_order_acq_rel) == count) {
    ::operator delete(static_cast<void*>(n));
  }
}

// Containers waiting to be deleted: a few on the stack, the rest (deep or
// wide trees) on the heap. The references that dying nodes and pieces of one
// document held on its block are given back together, when the work is done
// or another block comes up.
class Dead {
 public:
  // References counted but not yet given back keep the block alive, so it can go no earlier than
  // this last flush or a change to another block.
  ~Dead() { ReleaseBlock(block_, held_); }
  // Takes over one reference to |block| and only counts it. A thousand strings of one document in
  // a row raise held_ to 1000 and cost one atomic subtraction in place of a thousand.
  void GiveBack(Node* block) noexcept {
    if (block != block_) {
      if (held_) ReleaseBlock(block_, held_);
      block_ = block;
      held_ = 0;
    }
    ++held_;
  }
  bool empty() const noexcept { return size_ == 0 && spill_.empty(); }
  __attribute__((always_inline)) void emplace_back(uint8_t rep, Node* n) {
    if (size_ < kLocal) {
      local_[size_++] = Entry{rep, n};
    } else {
      spill_.emplace_back(rep, n);
    }
  }
  std::pair<uint8_t, Node*> take() noexcept {
    // The local array is full whenever the spill is in use, so draining the spill first makes this
    // last in, first out. Must not be called when empty(): size_ would wrap below zero.
    if (!spill_.empty()) {
      auto last = spill_.back();
      spill_.pop_back();
      return last;
    }
    const Entry& e = local_[--size_];
    return {e.rep, e.node};
  }

 private:
  static constexpr size_t kLocal = 16;
  struct Entry {
    uint8_t rep;
    Node* node;
  };
  Entry local_[kLocal];  // left uninitialised: only [0, size_) is read
  size_t size_ = 0;
  std::vector<std::pair<uint8_t, Node*>> spill_;
  Node* block_ = nullptr;
  // References to block_ that have been collected but not yet subtracted from its count.
  uint32_t held_ = 0;
};

// Takes a dying container child out of |v| so that deleting the parent does
// not recurse into it; a piece of a document gives its reference back with
// the others.
__attribute__((always_inline)) inline void Harvest(Value& v, Dead& dead) {
  const uint8_t rep = A::Rep(v);
  if (rep == A::kRepDocString) {
    dead.GiveBack(A::NodeOf(v));
    // Forget makes |v| drop the node without touching its count; otherwise its destructor would
    // give back the same reference a second time.
    A::Forget(v);
    return;
  }
  // Strings, maps, records and the like stay in |v| and are released by its own destructor, which
  // cannot go deep.
  if (!IsContainerRep(rep)) return;
  Node* child = A::NodeOf(v);
  A::Forget(v);
  // A child with other owners merely loses one reference here and lives on; one that reached zero
  // waits in |dead| for its turn.
  if (Unref(child)) dead.emplace_back(rep, child);
}

// Gives back |count| references to the node of shared string pieces at once.
void ReleaseShared(Node* n, uint32_t count) noexcept {
  if (n == nullptr || count == 0) return;
  // When all that remain are ours, nobody else can be changing the count.
  if (n->refs.load(std::memory_order_acquire) == count ||
      n->refs.fetch_sub(count, std::memory_order_acq_rel) == count) {
    // Unlike a document's block this is a StringNode made with new, so its destructor must run to
    // free the text.
    delete static_cast<StringNode*>(n);
  }
}

// Inline in its one caller's loop: a line's tree has a few small
// containers, and a call for each costs as much as its members.
__attribute__((always_inline)) inline void DeleteContainer(uint8_t rep, Node* n, Dead& dead) {
  switch (rep) {
    case A::kRepObject: {
      auto* o = static_cast<ObjectNode*>(n);
      // One pass, inline: each member is emptied and destroyed, so the
      // node's own destruction has none left to visit. A document's members
      // are mostly scalars and its own pieces, which cost no call.
      for (Member& m : o->members) {
        // Leans on how the reps are numbered: a container rep below kRepString would miss Harvest,
        // and its subtree would be released from ~Member, outside the work list.
        if (A::Rep(m.value) >= A::kRepString) Harvest(m.value, dead);  // the others hold no node
        m.~Member();
      }
      // The members are already destroyed; an array that still counted them would destroy them
      // again when the node is freed.
      o->members.SetFilled(0);
      // Free hands back the document's block if the node was built inside one. The node's own
      // reference on it then joins those of the strings.
      if (Node* block = ObjectNode::Free(o)) dead.GiveBack(block);
      break;
    }
    case A::kRepList: {
      auto* l = static_cast<ListNode*>(n);
      // Neighbouring strings of one shared buffer give back their references
      // together: one atomic change per run, not one per item.
      Node* shared = nullptr;
      uint32_t held = 0;
      for (Value& v : l->items) {
        if (A::Rep(v) == A::kRepSharedString) {
          // A run ends when the buffer changes: items from buffers x, x, y, x give back 2, then 1,
          // then 1. The last run is given back after the loop.
          if (A::NodeOf(v) != shared) {
            ReleaseShared(shared, held);
            shared = A::NodeOf(v);
            held = 0;
          }
          ++held;
          A::Forget(v);
          continue;
        }
        Harvest(v, dead);
      }
      ReleaseShared(shared, held);
      if (Node* block = ListNode::Free(l)) dead.GiveBack(block);
      break;
    }
    case A::kRepObjectList: {
      auto* l = static_cast<ObjectListNode*>(n);
      for (Object& o : l->items) {
        // Taking the node out leaves a null handle, so deleting the list below does not release
        // the children again.
        if (ObjectNode* child = A::TakeObjectNode(o); child && Unref(child)) dead.emplace_back(A::kRepObject, child);
      }
      delete l;
      break;
    }
    default:
      break;
  }
}

}  // namespace

// Header and bytes share one allocation, with the bytes right behind the header. The size field
// has 32 bits, so the caller must keep longer text away, as flatString does.
FlatStringNode* FlatStringNode::Make(std::string_view s) {
  void* mem = ::operator new(sizeof(FlatStringNode) + s.size());
  auto* n = new (mem) FlatStringNode();
  n->size = static_cast<uint32_t>(s.size());
  std::memcpy(n->data(), s.data(), s.size());
  return n;
}

// The counterpart of Make: the memory came from ::operator new with a size beyond the type's own,
// so the destructor is run by hand and the raw memory is returned.
void FlatStringNode::Free(FlatStringNode* n) noexcept {
  n->~FlatStringNode();
  ::operator delete(static_cast<void*>(n));
}

// To be called once the count has dropped to zero. |rep| selects the concrete type for the cast,
// so it must be the rep under which the node was stored.
void DestroyNode(uint8_t rep, Node* n) noexcept {
  switch (rep) {
    case A::kRepFlatString:
      FlatStringNode::Free(static_cast<FlatStringNode*>(n));
      return;
    case A::kRepString:
    case A::kRepSharedString:
    case A::kRepNumber:
    case A::kRepBytes:
      delete static_cast<StringNode*>(n);
      return;
    // The node of a document string is the document's whole block, one raw allocation, hence no
    // typed delete.
    case A::kRepDocString:
      ::operator delete(static_cast<void*>(n));
      return;
    case A::kRepStringList:
      delete static_cast<StringListNode*>(n);
      return;
    case A::kRepStringMap:
      delete static_cast<StringMapNode*>(n);
      return;
    case A::kRepRecord:
      delete static_cast<RecordNode*>(n);
      return;
    case A::kRepLines:
      delete static_cast<LinesNode*>(n);
      return;
    default:
      break;
  }
  // Containers die with an explicit work list: a deep tree must not use
  // stack in proportion to its depth. The list uses the heap only when more
  // than a few containers wait at once.
  Dead dead;
  for (;;) {
    // For a list inside a list inside a list, each round frees one level and leaves the next in
    // |dead|, so stack use stays the same however deep the tree is.
    DeleteContainer(rep, n, dead);
    if (dead.empty()) break;
    std::tie(rep, n) = dead.take();
  }
}

// Of the leaves, only a list of strings and a list of objects count as typed. Plain objects and
// lists answer for what they hold; records, string maps and lines are clean.
uint8_t StateOf(const Value& v) noexcept {
  switch (A::Rep(v)) {
    case A::kRepStringList:
    case A::kRepObjectList:
      return kStateTyped;
    case A::kRepObject:
      return ResolveObject(A::ObjNode(v));
    case A::kRepList:
      return ResolveList(A::ListNodeOf(v));
    default:
      return kStateClean;
  }
}

// A shallow copy: nested containers are shared and gain a reference, and are themselves detached
// only if they are changed later.
ObjectNode* ObjectNode::MakeCopy(const ObjectNode& other) {
  size_t keySpace = 0;
  for (const Member& m : other.members) keySpace += KeySpace(m.key);
  char* area = nullptr;
  ObjectNode* n = Make(other.members.size(), keySpace, &area);
  // |area| is the room reserved from the sum above, and PlaceKey moves it forward key by key. The
  // sum and the placing must therefore go over the same keys.
  for (const Member& m : other.members) n->members.push_back(Member{PlaceKey(m.key, area), m.value});
  n->state.store(other.state.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return n;
}


ListNode* ListNode::MakeCopy(const ListNode& other) {
  ListNode* n = Make(other.items.size());
  for (const Value& v : other.items) n->items.push_back(Value(v));
  // The same items give the same answer, so a state already resolved need not be worked out again
  // for the copy.
  n->state.store(other.state.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return n;
}


namespace {

// KeySpace and PlaceKey for a pending member, whose key word may be known.
inline size_t PendingKeySpace(const PendingMember& m) noexcept { return m.keyWord ? 0 : KeySpace(m.key); }
// A key whose word is known sits inside the Key itself and takes no room in |area|. This test must
// match the one in PendingKeySpace, or the reserved room would not fit the keys placed.
inline Key PlacePendingKey(const PendingMember& m, char*& area) noexcept {
  return m.keyWord ? A::KeyOfWord(m.keyWord) : PlaceKey(m.key, area);
}

// Builds the node from src in the order of |order| (indices into src,
// ascending by key and stable), keeping only the last of equal keys.
// |prefix| holds the keys' KeyPrefix when known: keys that differ there
// differ.
template <class Index>
ObjectNode* MakeFromOrder(PendingMember* src, Index* order, size_t n, DocArena* arena, const uint64_t* prefix) {
  // The largest index is free as a mark: with 8-bit indices it is 255, and SortOrder deals with at
  // most 64 members.
  constexpr Index kDropped = static_cast<Index>(-1);
  size_t kept = 0;
  size_t keySpace = 0;
  for (size_t i = 0; i < n; ++i) {
    // Equal keys are neighbours in |order| and stay in source order. For keys b, a, b the order is
    // 1, 0, 2; index 0 equals its successor and is dropped, so 1 and 2 are kept and the later b
    // wins.
    if (i + 1 < n && (!prefix || prefix[order[i]] == prefix[order[i + 1]]) &&
        src[order[i]].key == src[order[i + 1]].key) {
      order[i] = kDropped;  // the last duplicate wins
      continue;
    }
    ++kept;
    keySpace += PendingKeySpace(src[order[i]]);
  }
  char* area = nullptr;
  ObjectNode* node = ObjectNode::Make(kept, keySpace, &area, arena);
  // Nothing has been moved out of |src| yet, so on failure the caller still has all its values.
  if (!node) return nullptr;
  Member* out = node->members.InlineSlots();
  for (size_t i = 0; i < n; ++i) {
    if (order[i] == kDropped) continue;
    PendingMember& m = src[order[i]];
    // The slots are raw memory until a Member is built in them, and the array does not count them
    // until SetFilled below.
    new (out) Member{PlacePendingKey(m, area), std::move(m.value)};
    if (arena) arena->Note(*out);
    ++out;
  }
  node->members.SetFilled(kept);
  return node;
}

// A key's first 8 bytes as a number that orders as the bytes do (zero
// bytes after a shorter key's end).
inline uint64_t KeyPrefix(const PendingMember& m) noexcept {
  // The first byte must end up as the highest for numbers to order like text, hence the byte swap.
  // The key "ab" becomes 0x6162000000000000 and "b" becomes 0x6200000000000000, so "ab" is the
  // smaller.
  const std::string_view key = m.key;
  if (key.size() >= 8) {
    uint64_t w;
    std::memcpy(&w, key.data(), sizeof w);
    return __builtin_bswap64(w);
  }
  // An inline key's word holds its bytes above the tag byte.
  return __builtin_bswap64(m.keyWord ? m.keyWord >> 8 : LoadShort(key.data(), key.size()));
}

// Byte order of two keys with their prefixes: most pairs differ there.
inline bool PrefixedLess(uint64_t pa, std::string_view a, uint64_t pb, std::string_view b) noexcept {
  // Equal prefixes do not mean equal keys: "abcdefgh1" and "abcdefgh2" agree in their first 8
  // bytes, so a tie goes to the full comparison.
  return pa != pb ? pa < pb : KeyLess(a, b);
}

}  // namespace

namespace {

// A stable insertion sort of the index permutation of src[0..n) (n <= 64).
void SortOrder(const PendingMember* src, size_t n, const uint64_t* prefix, uint8_t* order) noexcept {
  for (size_t i = 0; i < n; ++i) {
    size_t j = i;
    const uint64_t p = prefix[i];
    const std::string_view key = src[i].key;
    // A strict "less" stops at an equal key, which keeps duplicates in source order; MakeFromOrder
    // and LearnShape need that to keep the last one. For keys c, a, b the order grows from 0 to 1,
    // 0 and then to 1, 2, 0.
    while (j > 0 && PrefixedLess(p, key, prefix[order[j - 1]], src[order[j - 1]].key)) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = static_cast<uint8_t>(i);
  }
}

}  // namespace

// Records the keys of an object and their sorted order. The arrays limit n to kShapeMax, and each
// keyWord must be known: two longer keys would both have the word 0 and pass for duplicates.
void LearnShape(const PendingMember* src, size_t n, ObjectShape& shape) noexcept {
  uint64_t prefix[kShapeMax] = {};
  uint8_t order[kShapeMax];
  for (size_t i = 0; i < n; ++i) {
    prefix[i] = KeyPrefix(src[i]);
    ShapeKey& key = shape.keys[i];
    key.word = src[i].keyWord;
    key.head = ShortKeyHead(key.word);
  }
  SortOrder(src, n, prefix, order);
  shape.kept = 0;
  for (size_t i = 0; i < n; ++i) {
    // Equal words are equal keys; the last duplicate wins.
    if (i + 1 < n && src[order[i]].keyWord == src[order[i + 1]].keyWord) continue;
    // Holds source positions in key order. Keys b, a, b leave 1, 2 here with kept at 2, while n
    // below stays at 3.
    shape.order[shape.kept++] = order[i];
  }
  shape.n = static_cast<uint8_t>(n);
  // The entry behind the last key is cleared, so |keys| needs room for n + 1 entries.
  shape.keys[n] = ShapeKey{};
  // Plain means that no key has a quote, a backslash or a control byte, which JSON text has to
  // escape. The cast matters where char is signed: bytes from 0x80 up would be negative and look
  // like control bytes.
  shape.plain = true;
  for (size_t i = 0; i < n && shape.plain; ++i) {
    for (const char c : src[i].key) {
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
        shape.plain = false;
        break;
      }
    }
  }
}

// Builds a sorted object without duplicate keys, moving the values out of |src|. The result is
// null if ObjectNode::Make returns null, and |src| is then left whole.
ObjectNode* MakeObject(PendingMember* src, size_t n, DocArena* arena) {
  if (n > 64) {
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    // Must be stable, as MakeFromOrder takes the last of equal neighbours for the last one in the
    // source.
    std::stable_sort(order.begin(), order.end(),
                     [src](uint32_t a, uint32_t b) { return KeyLess(src[a].key, src[b].key); });
    return MakeFromOrder(src, order.data(), n, arena, nullptr);
  }
  uint64_t prefix[64];
  bool sorted = true;  // strictly ascending, as this writer writes them
  size_t keySpace = 0;
  for (size_t i = 0; i < n; ++i) {
    prefix[i] = KeyPrefix(src[i]);
    keySpace += PendingKeySpace(src[i]);
    // A duplicate is not less than its twin, so it clears |sorted| too and sends the input to the
    // path that drops duplicates. The loop runs on after that, because sorting needs every prefix.
    if (i > 0 && sorted) sorted = PrefixedLess(prefix[i - 1], src[i - 1].key, prefix[i], src[i].key);
  }
  // Keys that rise strictly have no duplicates, so the sum over all keys is exactly the room
  // needed and the members can be built in place in source order.
  if (sorted) {
    char* area = nullptr;
    ObjectNode* node = ObjectNode::Make(n, keySpace, &area, arena);
    if (!node) return nullptr;
    Member* out = node->members.InlineSlots();
    for (size_t i = 0; i < n; ++i) {
      new (out + i) Member{PlacePendingKey(src[i], area), std::move(src[i].value)};
      if (arena) arena->Note(out[i]);
    }
    node->members.SetFilled(n);
    return node;
  }
  // Each member then moves once.
  uint8_t order[64];
  SortOrder(src, n, prefix, order);
  return MakeFromOrder(src, order, n, arena, prefix);
}

// Accepts a number only if the JSON grammar uses up the whole text. "-0.5e+3" passes; "", "-",
// "+1" and "1." fail at a missing digit.
bool IsJSONNumber(std::string_view s) noexcept {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i == n) return false;
  // A leading zero stands alone: for "01" the scan stops at index 1, and the final comparison with
  // n rejects it.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i == n || s[i] < '0' || s[i] > '9') return false;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == n || s[i] < '0' || s[i] > '9') return false;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  }
  return i == n;
}

}  // namespace detail

// ---- Key ------------------------------------------------------------------

Key::Key(std::string_view s) {
  // A key takes one of three forms: bytes inside the word, a pointer to interned text, or a
  // pointer to a block of its own. Length decides first, and a null from InternKey falls through
  // to the block.
  if (s.size() <= kInlineMax) {
    raw_ = A::InlineKeyWord(s);
    return;
  }
  if (s.size() <= detail::kInternMax) {
    if (const char* kept = detail::InternKey(s)) {
      raw_ = reinterpret_cast<uintptr_t>(kept);
      return;
    }
  }
  char* block = static_cast<char*>(::operator new(detail::KeySpace(s)));
  char* area = block;
  // The bit marks the block as this Key's to free. A key placed in a node's area by PlaceKey goes
  // without it, since the node owns that memory.
  raw_ = A::KeyWord(detail::PlaceKey(s, area)) | kOwnedBit;
}

// Gives this key text that does not depend on a node's area. Interned text can be pointed to by
// many keys and is kept as it is.
void Key::copyOut() {
  if (detail::IsInterned(reinterpret_cast<const void*>(raw_))) return;
  Key fresh(view());
  // |fresh| is left as the empty key, so its destructor does not free the block that was just
  // taken over.
  raw_ = std::exchange(fresh.raw_, kEmpty);
}

// The low tag bits are masked off to get back the address that ::operator new returned. This holds
// because the constructor places the key at the very start of its block.
void Key::freeOwned() noexcept { ::operator delete(reinterpret_cast<void*>(raw_ & ~kTagMask)); }

// ---- Record ---------------------------------------------------------------

Record::~Record() = default;

// Works for a record type that overrides only Underlying(). The default there is absent, which
// becomes an error here rather than an absent value passed off as JSON.
platform::Result<Value> Record::ToJSON() const {
  Value u = Underlying();
  if (u.IsAbsent()) return platform::Fail("jsonvalue: record has no JSON form");
  return u;
}
// The defaults here say "no such form", so a record type overrides just what it can offer.
std::optional<std::string> Record::TextForm() const { return std::nullopt; }
Value Record::Underlying() const { return Value(); }
std::optional<std::vector<Value>> Record::Elements() const { return std::nullopt; }

// ---- Value ----------------------------------------------------------------

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kAbsent: return "absent";
    case Kind::kBool: return "boolean";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kList: return "list";
    case Kind::kObject: return "object";
    case Kind::kStringList: return "list of strings";
    case Kind::kObjectList: return "list of objects";
    case Kind::kStringMap: return "string map";
    case Kind::kInt8: return "int8";
    case Kind::kInt16: return "int16";
    case Kind::kInt32: return "int32";
    case Kind::kInt64: return "int64";
    case Kind::kUint8: return "uint8";
    case Kind::kUint16: return "uint16";
    case Kind::kUint32: return "uint32";
    case Kind::kUint64: return "uint64";
    case Kind::kFloat32: return "float32";
    case Kind::kFloat64: return "float64";
    case Kind::kBytes: return "bytes";
    case Kind::kRecord: return "record";
    case Kind::kLines: return "list of lines";
  }
  return "unknown";
}

// Lookups return a reference, so a miss needs an object that outlives the call; they all share
// this one.
const Value& AbsentValue() noexcept { return kAbsent; }

Value::Value(std::string_view s) {
  // The assignment below releases whatever this Value holds, so the rep must first say that it
  // holds nothing.
  u_.big.rep = kRepAbsent;
  if (s.size() <= kSmallMax) {
    *this = A::SmallString(s, false);
  } else {
    *this = flatString(s);
  }
}

Value Value::flatString(std::string_view s) {
  // Too long for FlatStringNode's 32-bit size. The string constructor takes such a text over
  // whole, so this does not come back here.
  if (s.size() > UINT32_MAX) return Value(std::string(s));
  return Value(kRepFlatString, static_cast<Node*>(detail::FlatStringNode::Make(s)));
}

// A text of a few pages is copied into one flat node: one allocation of its
// size, where taking the string over keeps a node, the string and its
// buffer's whole capacity. A longer one is taken over as it is.
Value::Value(std::string&& s) {
  constexpr size_t kCopiedUpTo = 16384;
  u_.big.rep = kRepAbsent;
  if (s.size() <= kSmallMax) {
    *this = A::SmallString(s, false);
  } else if (s.size() <= kCopiedUpTo) {
    *this = flatString(s);
  } else {
    u_.big.rep = kRepString;
    u_.big.node = new StringNode(std::move(s));
  }
}

Value::Value(const Object& o) noexcept {
  detail::Retain(o.node_);
  // A null handle becomes an absent Value. The cast to Node* comes before the cast to a number
  // because the word is later read back as a Node*.
  setWords(o.node_ ? kRepObject : kRepAbsent, reinterpret_cast<uintptr_t>(static_cast<Node*>(o.node_)));
}
Value::Value(Object&& o) noexcept {
  // The reference moves along with the pointer, so no count changes and |o| is left null.
  Node* n = std::exchange(o.node_, nullptr);
  setWords(n ? kRepObject : kRepAbsent, reinterpret_cast<uintptr_t>(n));
}
Value::Value(const List& l) noexcept {
  detail::Retain(l.node_);
  setWords(l.node_ ? kRepList : kRepAbsent, reinterpret_cast<uintptr_t>(static_cast<Node*>(l.node_)));
}
Value::Value(List&& l) noexcept {
  Node* n = std::exchange(l.node_, nullptr);
  setWords(n ? kRepList : kRepAbsent, reinterpret_cast<uintptr_t>(n));
}

// Keeps the text as written, so no digits are lost; "1.0" and "1" stay different to operator==. No
// check is made here that the text is a number.
Value Value::Number(std::string_view text) {
  if (text.size() <= kSmallMax) return A::SmallString(text, true);
  return Value(kRepNumber, static_cast<Node*>(new StringNode(text)));
}
Value Value::Bytes(std::string bytes) {
  return Value(kRepBytes, static_cast<Node*>(new StringNode(std::move(bytes))));
}
Value Value::StringListOf(std::vector<std::string> items) {
  auto* n = new StringListNode();
  n->items = std::move(items);
  return Value(kRepStringList, static_cast<Node*>(n));
}
Value Value::ObjectListOf(std::vector<Object> items) {
  auto* n = new detail::ObjectListNode();
  n->items = std::move(items);
  return Value(kRepObjectList, static_cast<Node*>(n));
}
Value Value::StringMapOf(StringMap map) {
  auto* n = new StringMapNode();
  n->map = std::move(map);
  return Value(kRepStringMap, static_cast<Node*>(n));
}
Value Value::RecordOf(std::shared_ptr<const Record> record) {
  // With null turned into absent here, a Value made by this method with kind record has a record
  // behind it.
  if (!record) return Value();
  auto* n = new RecordNode();
  n->record = std::move(record);
  return Value(kRepRecord, static_cast<Node*>(n));
}

// For reps that hold a counted node. The rep and pointer stay as they were, so the caller must
// overwrite them or be finished with the Value.
void Value::releaseNode() noexcept {
  Node* n = u_.big.node;
  if (detail::Unref(n)) detail::DestroyNode(rep(), n);
}

// Several reps map to one Kind, since they differ only in where the text is kept. Code that cares
// about meaning should compare kinds, not reps.
Kind Value::kind() const noexcept {
  switch (rep()) {
    case kRepAbsent: return Kind::kAbsent;
    case kRepBool: return Kind::kBool;
    case kRepInt8: return Kind::kInt8;
    case kRepInt16: return Kind::kInt16;
    case kRepInt32: return Kind::kInt32;
    case kRepInt64: return Kind::kInt64;
    case kRepUint8: return Kind::kUint8;
    case kRepUint16: return Kind::kUint16;
    case kRepUint32: return Kind::kUint32;
    case kRepUint64: return Kind::kUint64;
    case kRepFloat32: return Kind::kFloat32;
    case kRepFloat64: return Kind::kFloat64;
    case kRepSmallString:
    case kRepString:
    case kRepFlatString:
    case kRepSharedString:
    case kRepDocString:
    case kRepKeptString: return Kind::kString;
    case kRepSmallNumber:
    case kRepNumber: return Kind::kNumber;
    case kRepObject: return Kind::kObject;
    case kRepList: return Kind::kList;
    case kRepStringList: return Kind::kStringList;
    case kRepObjectList: return Kind::kObjectList;
    case kRepStringMap: return Kind::kStringMap;
    case kRepBytes: return Kind::kBytes;
    case kRepRecord: return Kind::kRecord;
    case kRepLines: return Kind::kLines;
  }
  return Kind::kAbsent;
}

bool Value::IsNumber() const noexcept { return rep() == kRepSmallNumber || rep() == kRepNumber; }
bool Value::IsString() const noexcept {
  return rep() == kRepSmallString || rep() == kRepFlatString || rep() == kRepString || rep() == kRepSharedString ||
         rep() == kRepDocString || rep() == kRepKeptString;
}

// Converts nothing but the two float reps. Integers and numbers kept as text give 0.
double Value::AsDouble() const noexcept {
  if (rep() == kRepFloat64) return u_.big.d;
  if (rep() == kRepFloat32) return static_cast<double>(u_.big.f);
  return 0;
}

std::string_view Value::AsString() const noexcept {
  // Short text lies in the Value itself, so this view ends with the Value; views of longer text
  // need the node to stay alive.
  if (rep() == kRepSmallString) return std::string_view(u_.small.text, u_.small.len);
  if (rep() == kRepDocString || rep() == kRepKeptString) {
    // A kept text's pieceAt is 0.
    const size_t size = u_.big.pieceSize[0] | (size_t{u_.big.pieceSize[1]} << 8) | (size_t{u_.big.pieceSize[2]} << 16);
    // A piece of a document is found by its offset from the start of the block, not from the end
    // of a header.
    return std::string_view(reinterpret_cast<const char*>(u_.big.node) + u_.big.pieceAt, size);
  }
  if (rep() == kRepFlatString) return static_cast<const detail::FlatStringNode*>(u_.big.node)->view();
  if (rep() == kRepString) return static_cast<const StringNode*>(u_.big.node)->text;
  if (rep() == kRepSharedString) {
    // The length is stored in three bytes, lowest first: 0x10, 0x27, 0x00 make 0x2710, which is
    // 10000.
    const size_t size = u_.big.pieceSize[0] | (size_t{u_.big.pieceSize[1]} << 8) | (size_t{u_.big.pieceSize[2]} << 16);
    return std::string_view(static_cast<const StringNode*>(u_.big.node)->text).substr(u_.big.pieceAt, size);
  }
  return {};
}
std::string_view Value::NumberText() const noexcept {
  if (rep() == kRepSmallNumber) return std::string_view(u_.small.text, u_.small.len);
  if (rep() == kRepNumber) return static_cast<const StringNode*>(u_.big.node)->text;
  return {};
}
std::string_view Value::AsBytes() const noexcept {
  if (rep() == kRepBytes) return static_cast<const StringNode*>(u_.big.node)->text;
  return {};
}

// The handle shares the node, so it is cheap to get; a later change through either side detaches
// first and does not show on the other.
Object Value::AsObject() const& {
  if (rep() != kRepObject) return Object();
  auto* n = static_cast<ObjectNode*>(u_.big.node);
  detail::Retain(n);
  return Object(n);
}
Object Value::AsObject() && {
  if (rep() != kRepObject) return Object();
  auto* n = static_cast<ObjectNode*>(u_.big.node);
  // The reference now belongs to the returned handle, so the Value is emptied without a release. A
  // Value of another kind is left untouched above.
  u_.big.rep = kRepAbsent;
  u_.big.node = nullptr;
  return Object(n);
}
List Value::AsList() const& {
  if (rep() != kRepList) return List();
  auto* n = static_cast<ListNode*>(u_.big.node);
  detail::Retain(n);
  return List(n);
}
List Value::AsList() && {
  if (rep() != kRepList) return List();
  auto* n = static_cast<ListNode*>(u_.big.node);
  u_.big.rep = kRepAbsent;
  u_.big.node = nullptr;
  return List(n);
}
// The pointer is borrowed from the node and lasts only as long as something holds that node.
// AsObjectList, AsStringMap and AsRecord work the same way.
const std::vector<std::string>* Value::AsStringList() const noexcept {
  return rep() == kRepStringList ? &static_cast<const StringListNode*>(u_.big.node)->items : nullptr;
}
const std::vector<Object>* Value::AsObjectList() const noexcept {
  return rep() == kRepObjectList ? &static_cast<const detail::ObjectListNode*>(u_.big.node)->items : nullptr;
}
const StringMap* Value::AsStringMap() const noexcept {
  return rep() == kRepStringMap ? &static_cast<const StringMapNode*>(u_.big.node)->map : nullptr;
}
const Record* Value::AsRecord() const noexcept {
  return rep() == kRepRecord ? static_cast<const RecordNode*>(u_.big.node)->record.get() : nullptr;
}
// Unlike AsRecord, the result shares ownership, so the record may outlive this Value.
std::shared_ptr<const Record> Value::RecordPtr() const {
  return rep() == kRepRecord ? static_cast<const RecordNode*>(u_.big.node)->record : nullptr;
}

// A miss gives the absent value, itself safe to ask again, so v.Get("a").Get("b") needs no check
// in between. Find tells a missing member from one that is present but absent-valued.
const Value& Value::Get(std::string_view key) const noexcept {
  if (rep() != kRepObject) return kAbsent;
  const Value* v = FindIn(static_cast<const ObjectNode*>(u_.big.node), key);
  return v ? *v : kAbsent;
}
const Value* Value::Find(std::string_view key) const noexcept {
  if (rep() != kRepObject) return nullptr;
  return FindIn(static_cast<const ObjectNode*>(u_.big.node), key);
}

// Counts members, items, map entries, bytes or lines. Scalars and strings give 0, so 0 does not
// mean that the Value is absent.
size_t Value::size() const noexcept {
  switch (rep()) {
    case kRepObject: return static_cast<const ObjectNode*>(u_.big.node)->members.size();
    case kRepList: return static_cast<const ListNode*>(u_.big.node)->items.size();
    case kRepStringList: return static_cast<const StringListNode*>(u_.big.node)->items.size();
    case kRepObjectList: return static_cast<const detail::ObjectListNode*>(u_.big.node)->items.size();
    case kRepStringMap: return static_cast<const StringMapNode*>(u_.big.node)->map.size();
    case kRepBytes: return static_cast<const StringNode*>(u_.big.node)->text.size();
    case kRepLines: return static_cast<const detail::LinesNode*>(u_.big.node)->lines;
    default: return 0;
  }
}

// Serves plain lists only; a list of strings or of objects gives the absent value here and is read
// through its own accessor.
const Value& Value::At(size_t index) const noexcept {
  if (rep() != kRepList) return kAbsent;
  const auto& items = static_cast<const ListNode*>(u_.big.node)->items;
  return index < items.size() ? items[index] : kAbsent;
}
std::span<const Value> Value::Items() const noexcept {
  if (rep() != kRepList) return {};
  const auto& items = static_cast<const ListNode*>(u_.big.node)->items;
  return {items.data(), items.size()};
}
std::span<const Member> Value::Members() const noexcept {
  if (rep() != kRepObject) return {};
  const auto& m = static_cast<const ObjectNode*>(u_.big.node)->members;
  return {m.data(), m.size()};
}

// The object node of a Value of kind object, detached for change.
static ObjectNode* UniqueObjectOf(detail::Node*& slot) {
  auto* n = static_cast<ObjectNode*>(slot);
  UniqueObject(n);
  // UniqueObject may have swapped in a copy, and the Value's reference moved to it. Without
  // writing it back, the slot would keep the node that was released.
  slot = n;
  return n;
}
static ListNode* UniqueListOf(detail::Node*& slot) {
  auto* n = static_cast<ListNode*>(slot);
  UniqueList(n);
  slot = n;
  return n;
}

void Value::Set(std::string_view key, Value value) {
  // Whatever was here before, a scalar or a list included, is replaced by an empty object.
  if (rep() != kRepObject) *this = Value(Object::New());
  // |value| holds its own reference, so v.Set("x", v) finds the node shared, detaches, and stores
  // the old tree under "x" rather than making a cycle.
  SetIn(UniqueObjectOf(u_.big.node), key, std::move(value));
}
void Value::Set(std::string&& key, Value value) {
  if (rep() != kRepObject) *this = Value(Object::New());
  SetIn(UniqueObjectOf(u_.big.node), key, std::move(value));
}
bool Value::Erase(std::string_view key) {
  if (rep() != kRepObject) return false;
  // Looking first spares a copy of a shared node when there is nothing to erase.
  if (!Find(key)) return false;
  return EraseIn(UniqueObjectOf(u_.big.node), key);
}
Slot Value::FindMutable(std::string_view key) {
  if (rep() != kRepObject || !Find(key)) return Slot();
  ObjectNode* n = UniqueObjectOf(u_.big.node);
  // The member is looked up again because the detach may have put a new node in place; a pointer
  // from the Find above would lead into the node shared with others.
  return Slot(n, &n->state, &n->members[FindIndex(n->members, key)].value);
}
Slot Value::FindOrAdd(std::string_view key) {
  if (rep() != kRepObject) *this = Value(Object::New());
  ObjectNode* n = UniqueObjectOf(u_.big.node);
  return Slot(n, &n->state, &FindOrAddIn(n, key));
}
void Value::Append(Value value) {
  // A list of strings or of objects is not kRepList either, so it too is replaced by a new list
  // rather than extended.
  if (rep() != kRepList) *this = Value(List::New());
  ListNode* n = UniqueListOf(u_.big.node);
  n->state.store(detail::kStateUnknown, std::memory_order_relaxed);
  n->items.push_back(std::move(value));
}
Slot Value::MutableAt(size_t index) {
  // The bounds check comes before the detach, so a bad index returns an empty Slot without
  // copying.
  if (rep() != kRepList || index >= size()) return Slot();
  ListNode* n = UniqueListOf(u_.big.node);
  return Slot(n, &n->state, &n->items[index]);
}

void Slot::touch() const noexcept {
#ifndef NDEBUG
  // A copy of the container shares its node, so a write through an old Slot would show in both. A
  // count other than 1 reveals that.
  if (owner_->refs.load(std::memory_order_relaxed) != 1) {
    std::fputs("jsonvalue: a Slot was used after the container it points into was copied\n", stderr);
    std::abort();
  }
#endif
  // What is written through the Slot may add or remove a typed list, so the container has to scan
  // again. A Slot must point at a member or item here, as the pointers are not checked.
  state_->store(detail::kStateUnknown, std::memory_order_relaxed);
}

bool operator==(const Value& a, const Value& b) noexcept {
  const Kind k = a.kind();
  // Kinds must match before contents are looked at, so an int8 of 1 and an int64 of 1 are
  // different values.
  if (k != b.kind()) return false;
  switch (k) {
    case Kind::kAbsent: return true;
    case Kind::kBool: return a.AsBool() == b.AsBool();
    case Kind::kNumber: return StringsEqual(a.NumberText(), b.NumberText());
    case Kind::kString: return StringsEqual(a.AsString(), b.AsString());
    case Kind::kBytes: return StringsEqual(a.AsBytes(), b.AsBytes());
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64: return a.AsInt64() == b.AsInt64();
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64: return a.AsUint64() == b.AsUint64();
    case Kind::kFloat32:
    // Ordinary floating-point comparison, so a NaN differs from itself. Inside containers that
    // share a node, the shortcut below answers true without looking.
    case Kind::kFloat64: return a.AsDouble() == b.AsDouble();
    case Kind::kObject: {
      if (A::NodeOf(a) == A::NodeOf(b)) return true;
      auto ma = a.Members();
      auto mb = b.Members();
      if (ma.size() != mb.size()) return false;
      // Both sides are sorted by key, so comparing position by position is enough; the order in
      // which members were added plays no part.
      for (size_t i = 0; i < ma.size(); ++i) {
        if (ma[i].key != mb[i].key || !(ma[i].value == mb[i].value)) return false;
      }
      return true;
    }
    case Kind::kList: {
      if (A::NodeOf(a) == A::NodeOf(b)) return true;
      auto ia = a.Items();
      auto ib = b.Items();
      return std::equal(ia.begin(), ia.end(), ib.begin(), ib.end());
    }
    case Kind::kStringList: return *a.AsStringList() == *b.AsStringList();
    case Kind::kObjectList: return *a.AsObjectList() == *b.AsObjectList();
    case Kind::kStringMap: return *a.AsStringMap() == *b.AsStringMap();
    // Records are compared by identity, not by content.
    case Kind::kRecord: return a.AsRecord() == b.AsRecord();
    case Kind::kLines: {
      if (A::NodeOf(a) == A::NodeOf(b)) return true;
      if (a.size() != b.size()) return false;
      detail::LineCursor x{A::LinesOf(a)}, y{A::LinesOf(b)};
      std::string_view xp, xl, yp, yl;
      while (x.Next(xp, xl) && y.Next(yp, yl)) {
        // A cheap test before the lines are joined. Prefix "a" with line "bc" equals prefix "ab"
        // with line "c", so only the total length may be compared here.
        if (xp.size() + xl.size() != yp.size() + yl.size()) return false;
        // Compared as the joined strings: a byte may sit in a prefix on one side and in the line on the other.
        if (detail::JoinedLine(xp, xl) != detail::JoinedLine(yp, yl)) return false;
      }
      return true;
    }
  }
  return false;
}

void PrintTo(const Value& value, std::ostream* os) {
  auto text = Encode(value);
  // Encode can fail, and the fallback still names the kind and the reason.
  if (text) {
    *os << *text;
  } else {
    *os << "<" << KindName(value.kind()) << ": " << text.error().message() << ">";
  }
}

void PrintTo(const Object& value, std::ostream* os) {
  // As a Value, a null handle would be merely absent, so it is told apart before the conversion.
  if (value.IsNull()) {
    *os << "<null object>";
    return;
  }
  PrintTo(Value(value), os);
}
void PrintTo(const List& value, std::ostream* os) {
  if (value.IsNull()) {
    *os << "<null list>";
    return;
  }
  PrintTo(Value(value), os);
}

// ---- Text -----------------------------------------------------------------

Text Text::Of(const Value& v) {
  Text t;
  if (v.IsString()) {
    // Shares the string's node. A present value of another kind is turned into text below, and an
    // absent one leaves the Text empty.
    t.v_ = v;
  } else if (v.IsPresent()) {
    t.v_ = Value(StringValue(v));
  }
  return t;
}

Text Text::Apart(const Value& v) {
  // A document string keeps the whole document's block alive. Copying its bytes frees the Text
  // from that; other strings are shared as in Of.
  if (A::Rep(v) == A::kRepDocString) return Text(v.AsString());
  return Of(v);
}

std::string Text::join(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b);
  return out;
}

void PrintTo(const Text& text, std::ostream* os) { *os << '"' << text.view() << '"'; }
std::ostream& operator<<(std::ostream& os, const Text& text) { return os << text.view(); }

// ---- Object ---------------------------------------------------------------

Object::Object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  std::vector<detail::PendingMember> tmp;
  tmp.reserve(members.size());
  uint8_t state = detail::kStateClean;
  for (const auto& [k, v] : members) {
    state = detail::CombineState(state, detail::StateOf(v));
    // The key is only a view until MakeObject places it, which happens while the initializer list
    // is still alive.
    tmp.push_back(detail::PendingMember{k, v});
  }
  node_ = detail::MakeObject(tmp.data(), tmp.size());
  node_->state.store(state, std::memory_order_relaxed);
}
Object::Object(const Object& other) noexcept : node_(other.node_) { detail::Retain(node_); }
Object& Object::operator=(const Object& other) noexcept {
  // Retain comes before release, so assigning an object to itself, or to another handle on the
  // same node, cannot free the node in between.
  detail::Retain(other.node_);
  detail::ReleaseObjectNode(node_);
  node_ = other.node_;
  return *this;
}
Object& Object::operator=(Object&& other) noexcept {
  // Without this test a self-move would release the node and then keep the pointer to it.
  if (this != &other) {
    detail::ReleaseObjectNode(node_);
    node_ = std::exchange(other.node_, nullptr);
  }
  return *this;
}
Object::~Object() { detail::ReleaseObjectNode(node_); }

Object Object::New(size_t reserve) {
  return Object(ObjectNode::Make(reserve));
}

size_t Object::size() const noexcept { return node_ ? node_->members.size() : 0; }
const Value& Object::Get(std::string_view key) const noexcept {
  const Value* v = FindIn(node_, key);
  return v ? *v : kAbsent;
}
const Value* Object::Find(std::string_view key) const noexcept { return FindIn(node_, key); }
// The span leads into the node and holds until the object is next changed.
std::span<const Member> Object::Members() const noexcept {
  if (!node_) return {};
  return {node_->members.data(), node_->members.size()};
}
const Member* Object::begin() const noexcept { return node_ ? node_->members.data() : nullptr; }
const Member* Object::end() const noexcept {
  return node_ ? node_->members.data() + node_->members.size() : nullptr;
}

// Changes to an Object start here: a null handle gets an empty node and a shared node is copied.
// Pointers taken before the call may belong to the old node.
detail::ObjectNode* Object::mutableNode() { return UniqueObject(node_); }

void Object::Set(std::string_view key, Value value) {
  SetIn(mutableNode(), key, std::move(value));
}
void Object::Set(std::string&& key, Value value) {
  SetIn(mutableNode(), key, std::move(value));
}
bool Object::Erase(std::string_view key) {
  if (!Find(key)) return false;
  return EraseIn(mutableNode(), key);
}
Slot Object::FindMutable(std::string_view key) {
  if (!Find(key)) return Slot();
  ObjectNode* n = mutableNode();
  return Slot(n, &n->state, &n->members[FindIndex(n->members, key)].value);
}
Slot Object::FindOrAdd(std::string_view key) {
  ObjectNode* n = mutableNode();
  return Slot(n, &n->state, &FindOrAddIn(n, key));
}
void Object::Reserve(size_t n) { mutableNode()->members.reserve(n); }
void Object::Clear() {
  ObjectNode* n = mutableNode();
  n->members.clear();
  // An empty object is certain to be clean, so the answer is stored at once instead of being left
  // unknown.
  n->state.store(detail::kStateClean, std::memory_order_relaxed);
}

bool operator==(const Object& a, const Object& b) noexcept {
  // Null equals only null; an empty object that has a node is different from it.
  if (a.IsNull() || b.IsNull()) return a.IsNull() == b.IsNull();
  return Value(a) == Value(b);
}

// ---- List -----------------------------------------------------------------

List::List(std::initializer_list<Value> items) : List(std::vector<Value>(items)) {}
List::List(std::vector<Value> items) : node_(ListNode::Make(items.size())) {
  uint8_t state = detail::kStateClean;
  for (Value& v : items) {
    // The state is gathered before the move below, which takes the item's content away.
    state = detail::CombineState(state, detail::StateOf(v));
    node_->items.push_back(std::move(v));
  }
  node_->state.store(state, std::memory_order_relaxed);
}
List::List(const List& other) noexcept : node_(other.node_) { detail::Retain(node_); }
List& List::operator=(const List& other) noexcept {
  detail::Retain(other.node_);
  detail::ReleaseListNode(node_);
  node_ = other.node_;
  return *this;
}
List& List::operator=(List&& other) noexcept {
  if (this != &other) {
    detail::ReleaseListNode(node_);
    node_ = std::exchange(other.node_, nullptr);
  }
  return *this;
}
List::~List() { detail::ReleaseListNode(node_); }

List List::New(size_t reserve) {
  return List(ListNode::Make(reserve));
}

size_t List::size() const noexcept { return node_ ? node_->items.size() : 0; }
const Value& List::At(size_t index) const noexcept {
  if (!node_ || index >= node_->items.size()) return kAbsent;
  return node_->items[index];
}
std::span<const Value> List::Items() const noexcept {
  if (!node_) return {};
  return {node_->items.data(), node_->items.size()};
}
const Value* List::begin() const noexcept { return node_ ? node_->items.data() : nullptr; }
const Value* List::end() const noexcept { return node_ ? node_->items.data() + node_->items.size() : nullptr; }

detail::ListNode* List::mutableNode() { return UniqueList(node_); }

void List::Append(Value value) {
  ListNode* n = mutableNode();
  n->state.store(detail::kStateUnknown, std::memory_order_relaxed);
  n->items.push_back(std::move(value));
}
Slot List::MutableAt(size_t index) {
  // A null list has size 0, so it is turned away here and does not gain a node.
  if (index >= size()) return Slot();
  ListNode* n = mutableNode();
  return Slot(n, &n->state, &n->items[index]);
}
void List::Reserve(size_t n) { mutableNode()->items.reserve(n); }
void List::Resize(size_t n) { mutableNode()->items.resize(n); }
void List::Clear() {
  ListNode* n = mutableNode();
  n->items.clear();
  n->state.store(detail::kStateClean, std::memory_order_relaxed);
}

bool operator==(const List& a, const List& b) noexcept {
  if (a.IsNull() || b.IsNull()) return a.IsNull() == b.IsNull();
  return Value(a) == Value(b);
}

// ---- SharedStringList -----------------------------------------------------

SharedStringList::SharedStringList(size_t bytes, size_t items)
    : text_(new StringNode(std::string_view())), items_(List::New(items)) {
  // |bytes| is only a first guess. Pieces record offsets, not pointers, so the text may grow and
  // move while strings are added.
  text_->text.reserve(bytes);
}

SharedStringList::~SharedStringList() { release(); }

void SharedStringList::release() noexcept {
  if (text_ == nullptr) return;
  // The items' references were never taken: they go with the buffer.
  if (refs_ > 0) {
    // The pieces must let go before the buffer is deleted, or their destructors would lower the
    // count in a freed node. Inline strings and those with their own node stay as they are.
    for (Value& v : DetailAccess::ListNodeOf(items_)->items) {
      if (v.rep() == Value::kRepSharedString) DetailAccess::Forget(v);
    }
  }
  delete text_;
  text_ = nullptr;
}

void SharedStringList::Add(std::string_view head, std::string_view tail) {
  // Take and release leave no buffer behind, so a list that is used again starts a new one.
  if (text_ == nullptr) text_ = new StringNode(std::string_view());
  std::string& text = text_->text;
  const size_t at = text.size();
  const size_t size = head.size() + tail.size();
  // A piece keeps its length in 24 bits and its start in 32; a string that
  // does not fit gets a node of its own, a short one is inline as usual.
  constexpr size_t kPieceMaxSize = (size_t{1} << 24) - 1;
  if (size <= Value::kSmallMax || size > kPieceMaxSize || at > UINT32_MAX || refs_ == UINT32_MAX) {
    std::string joined;
    joined.reserve(size);
    joined.append(head).append(tail);
    items_.Append(Value(std::string_view(joined)));
    return;
  }
  text.append(head).append(tail);
  // The piece points to the buffer without raising its count. refs_ keeps the tally, so a thousand
  // strings cost no atomic increments until Take settles them together.
  Value piece(Value::kRepSharedString, static_cast<Node*>(text_));
  // AsString puts these bytes together again: a size of 70000, or 0x11170, is stored as 0x70,
  // 0x11, 0x01.
  piece.u_.big.pieceSize[0] = static_cast<uint8_t>(size);
  piece.u_.big.pieceSize[1] = static_cast<uint8_t>(size >> 8);
  piece.u_.big.pieceSize[2] = static_cast<uint8_t>(size >> 16);
  piece.u_.big.pieceAt = static_cast<uint32_t>(at);
  items_.Append(std::move(piece));
  ++refs_;
}

List SharedStringList::Take() {
  if (refs_ == 0) {
    // No item points into the buffer, so it can go at once; the items are complete without it.
    release();
  } else {
    // Each piece holds one reference, all taken at once.
    text_->refs.store(refs_, std::memory_order_relaxed);
    text_ = nullptr;
    refs_ = 0;
  }
  List out = std::move(items_);
  items_ = List::New();
  return out;
}

// The node is not shared before Take, so it is deleted without looking at a count; after Take the
// pointer is null.
LineList::~LineList() { delete node_; }

namespace {

// The lines of |size| bytes of the string |text| from |from|, as one part.
size_t addLinePart(detail::LinesNode*& node, std::string_view prefix, const Value& text, size_t from, size_t size) {
  // |from| must not lie beyond the end of the text, or substr throws; |size| is cut to what is
  // there.
  const std::string_view t = text.AsString().substr(from, size);
  if (t.empty()) return 0;
  size_t lines = 0;
  for (const char* p = t.data(); const void* lf = std::memchr(p, '\n', static_cast<size_t>(t.data() + t.size() - p));) {
    ++lines;
    p = static_cast<const char*>(lf) + 1;
  }
  // Text after the last break is a line too: "a\nb" and "a\nb\n" both count 2.
  if (t.back() != '\n') ++lines;
  if (node == nullptr) node = new detail::LinesNode();
  // The part keeps a Value of the text and a window into it, so a long text is held alive rather
  // than copied. The prefix is checked for UTF-8 once for all its lines.
  node->parts.push_back(detail::LinePart{std::string(prefix), text, from, t.size(), platform::ValidUTF8(prefix)});
  node->lines += lines;
  return lines;
}

}  // namespace

size_t LineList::Add(std::string_view prefix, const Value& text) {
  // Values that are not strings add nothing and count as 0 lines.
  if (!text.IsString()) return 0;
  return addLinePart(node_, prefix, text, 0, text.AsString().size());
}

size_t LineList::Add(std::string_view prefix, const SharedText& text) {
  // Every part but the last ends with a line break: each piece's whole lines
  // are a part over the piece, and a line that runs on from one piece into
  // the next is joined into a string of its own.
  size_t lines = 0;
  std::string carry;  // a line begun in an earlier piece
  const size_t count = text.PieceCount();
  for (size_t i = 0; i < count; ++i) {
    // For pieces "a\nb" and "c\nd", the first adds "a\n" as a part and carries "b". The second
    // completes it to "bc\n", added as a string of its own, and then adds "d": 3 lines in all.
    const std::string_view piece = text.Piece(i);
    const bool lastPiece = i + 1 == count;
    size_t at = 0;
    if (!carry.empty()) {
      const size_t lf = piece.find('\n');
      // A middle piece without a break belongs entirely to the line being carried, so nothing can
      // be added yet.
      if (lf == std::string_view::npos && !lastPiece) {
        carry.append(piece);
        continue;
      }
      // Up to |at| the piece finishes the carried line; if the last piece has no break, all of it
      // does.
      at = lf == std::string_view::npos ? piece.size() : lf + 1;
      carry.append(piece.substr(0, at));
      lines += Add(prefix, Value(std::move(carry)));
      // The standard leaves a moved-from string in an unspecified state, so it is cleared before
      // the test or reuse of |carry|.
      carry.clear();
    }
    size_t end = piece.size();
    if (!lastPiece) {
      const size_t lf = piece.rfind('\n');
      // If the last break is before |at|, it was the one that closed the carried line. No whole
      // line is left then, and the rest is carried on.
      end = lf == std::string_view::npos || lf < at ? at : lf + 1;
    }
    if (end > at) {
      // |from| is where the piece starts within its source, so |at| is added to reach the first
      // line not yet used.
      const auto [source, from] = text.PieceSource(i);
      lines += addLinePart(node_, prefix, *source, from + at, end - at);
    }
    carry.assign(piece.substr(end));
  }
  if (!carry.empty()) lines += Add(prefix, Value(std::move(carry)));
  return lines;
}

Value LineList::Take() {
  Node* n = std::exchange(node_, nullptr);
  // Without any lines the result is still a list of lines, with size 0, and not an absent value.
  // The node's first reference passes to the returned Value.
  if (n == nullptr) n = new detail::LinesNode();
  return Value(Value::kRepLines, n);
}

}  // namespace quarn::jsonvalue
