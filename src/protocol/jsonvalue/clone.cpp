#include "protocol/jsonvalue/clone.h"

#include <vector>

#include "platform/text/text.h"
#include "protocol/jsonvalue/value_internal.h"

// Deep copies. Nodes are immutable while shared, so a subtree that holds no
// typed list is "copied" by sharing it; only the path down to a typed list,
// which these copies convert, is rebuilt.

namespace quarn::jsonvalue {

using A = DetailAccess;

namespace {

Value CloneImpl(const Value& v, bool preserve);

Object CloneObjectImpl(const Object& m, bool preserve) {
  detail::ObjectNode* n = A::ObjNode(m);
  if (!n) return Object();
  if (detail::ResolveObject(n) != detail::kStateTyped) return m;
  auto* out = detail::ObjectNode::MakeCopy(*n);  // keys copied, values replaced below
  uint8_t state = detail::kStateClean;
  for (Member& member : out->members) {
    member.value = CloneImpl(member.value, preserve);
    state = detail::CombineState(state, detail::StateOf(member.value));
  }
  out->state.store(state, std::memory_order_relaxed);
  return A::AdoptObject(out);
}

List CloneListImpl(const List& l, bool preserve) {
  detail::ListNode* n = A::ListNodeOf(l);
  if (!n) return List();
  if (detail::ResolveList(n) != detail::kStateTyped) return l;
  auto* out = detail::ListNode::Make(n->items.size());
  uint8_t state = detail::kStateClean;
  for (const Value& item : n->items) {
    Value c = CloneImpl(item, preserve);
    state = detail::CombineState(state, detail::StateOf(c));
    out->items.push_back(std::move(c));
  }
  out->state.store(state, std::memory_order_relaxed);
  return A::AdoptList(out);
}

Value CloneImpl(const Value& v, bool preserve) {
  switch (A::Rep(v)) {
    case A::kRepObject:
      return Value(CloneObjectImpl(v.AsObject(), preserve));
    case A::kRepList:
      return Value(CloneListImpl(v.AsList(), preserve));
    case A::kRepStringList:
      // Typed lists are never changed in place, so the copy shares the node.
      if (v.AsStringList()->empty()) return Value();
      return v;
    case A::kRepObjectList: {
      const auto& items = *v.AsObjectList();
      if (preserve) {
        std::vector<Object> out;
        out.reserve(items.size());
        for (const Object& o : items) out.push_back(CloneObjectImpl(o, true));
        return Value::ObjectListOf(std::move(out));
      }
      List out = List::New(items.size());
      for (const Object& o : items) out.Append(Value(CloneObjectImpl(o, false)));
      return Value(std::move(out));
    }
    default:
      // Scalars, string maps, byte strings and records are immutable.
      return v;
  }
}

}  // namespace

bool IsPlainJSON(const Value& root) {
  // Iterative: a tree read from a peer may be deeper than the stack allows.
  std::vector<const Value*> pending{&root};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    switch (v->kind()) {
      case Kind::kAbsent:
      case Kind::kBool:
        break;
      case Kind::kNumber:
        if (v->NumberText().empty() || !detail::IsJSONNumber(v->NumberText())) return false;
        break;
      case Kind::kString:
        if (!platform::ValidUTF8(v->AsString())) return false;
        break;
      case Kind::kList:
        for (const Value& item : v->Items()) pending.push_back(&item);
        break;
      case Kind::kObject:
        for (const Member& m : v->Members()) {
          if (!platform::ValidUTF8(m.key)) return false;
          pending.push_back(&m.value);
        }
        break;
      default:
        return false;
    }
  }
  return true;
}

Value CloneValue(const Value& v) { return CloneImpl(v, false); }
Value CloneValuePreserveTypedSlices(const Value& v) { return CloneImpl(v, true); }
Object CloneMap(const Object& m) { return CloneObjectImpl(m, false); }
Object CloneMapPreserveTypedSlices(const Object& m) { return CloneObjectImpl(m, true); }
List CloneAnySlice(const List& l) { return CloneListImpl(l, false); }
List CloneAnySlicePreserveTypedSlices(const List& l) { return CloneListImpl(l, true); }

std::vector<Object> CloneMapSlice(std::span<const Object> l) {
  std::vector<Object> out;
  out.reserve(l.size());
  for (const Object& o : l) out.push_back(CloneObjectImpl(o, true));
  return out;
}

Object CloneMapShallowIfNonEmpty(const Object& m) {
  if (m.empty()) return Object();
  // A shallow copy shares the values; sharing the node is the same until
  // either side changes, and a change detaches it.
  return m;
}

std::vector<Object> CloneNonEmptyMapSliceShallow(std::span<const Object> l) {
  std::vector<Object> out;
  if (l.empty()) return out;
  out.reserve(l.size());
  for (const Object& o : l) {
    Object c = CloneMapShallowIfNonEmpty(o);
    if (c.IsPresent()) out.push_back(std::move(c));
  }
  return out;
}

Object CloneMapIfNonEmpty(const Object& m) {
  if (m.empty()) return Object();
  return CloneMap(m);
}

Object CloneMapOrEmpty(const Object& m) {
  if (m.empty()) return Object::New();
  return CloneMap(m);
}

StringMap CloneStringMap(const StringMap& m) { return m; }

std::optional<StringMap> CloneStringMapIfNonEmpty(const StringMap& m) {
  if (m.empty()) return std::nullopt;
  return m;
}

std::optional<std::vector<std::string>> CloneStringSlice(std::span<const std::string> l) {
  if (l.empty()) return std::nullopt;
  return std::vector<std::string>(l.begin(), l.end());
}

}  // namespace quarn::jsonvalue
