#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "protocol/jsonvalue/value.h"

namespace quarn::jsonvalue {
namespace {

Value Parse(std::string_view text) {
  auto v = DecodeStrict(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

TEST(Value, ConstructorsPickTheKind) {
  struct Case {
    const char* name;
    Value v;
    Kind kind;
  };
  const Case cases[] = {
      {"default", Value(), Kind::kAbsent},
      {"nullptr", Value(nullptr), Kind::kAbsent},
      {"bool", Value(true), Kind::kBool},
      {"int", Value(5), Kind::kInt64},
      {"long long", Value(5LL), Kind::kInt64},
      {"unsigned", Value(5u), Kind::kUint64},
      {"int8", Value::Int8(5), Kind::kInt8},
      {"int16", Value::Int16(5), Kind::kInt16},
      {"int32", Value::Int32(5), Kind::kInt32},
      {"uint8", Value::Uint8(5), Kind::kUint8},
      {"uint16", Value::Uint16(5), Kind::kUint16},
      {"uint32", Value::Uint32(5), Kind::kUint32},
      {"float", Value(1.5f), Kind::kFloat32},
      {"double", Value(1.5), Kind::kFloat64},
      {"short string", Value("abc"), Kind::kString},
      {"long string", Value(std::string(100, 'x')), Kind::kString},
      {"number", Value::Number("1.50"), Kind::kNumber},
      {"long number", Value::Number("123456789012345678901234567890"), Kind::kNumber},
      {"bytes", Value::Bytes("\x01\x02"), Kind::kBytes},
      {"object", Value(Object::New()), Kind::kObject},
      {"null object", Value(Object()), Kind::kAbsent},
      {"list", Value(List{1, 2}), Kind::kList},
      {"null list", Value(List()), Kind::kAbsent},
      {"string list", Value::StringListOf({"a"}), Kind::kStringList},
      {"object list", Value::ObjectListOf({}), Kind::kObjectList},
      {"string map", Value::StringMapOf({{"a", "b"}}), Kind::kStringMap},
      {"null record", Value::RecordOf(nullptr), Kind::kAbsent},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.kind(), c.kind) << c.name;
  EXPECT_EQ(Value(std::string(100, 'x')).AsString(), std::string(100, 'x'));
  EXPECT_EQ(Value("exactly14bytes").AsString(), "exactly14bytes");
  EXPECT_EQ(Value("fifteen bytes!!").AsString(), "fifteen bytes!!");

  // An empty view may carry a null pointer; it is still the empty string and
  // the empty key (the sanitizer flags a null pointer handed to memcpy).
  const std::string_view none;
  EXPECT_EQ(Value(none).kind(), Kind::kString);
  EXPECT_EQ(Value(none).AsString(), "");
  EXPECT_EQ(Value::Number(none).kind(), Kind::kNumber);
  Object keyed{{"", 1}, {"a", 2}};
  EXPECT_EQ(keyed.Get(none), Value(1));
  EXPECT_TRUE(keyed.Has(none));
  keyed.Set(none, 3);
  EXPECT_EQ(Stringify(Value(keyed)), R"({"":3,"a":2})");
}

TEST(Value, ObjectsKeepKeysSortedAndUnique) {
  Object o;
  EXPECT_TRUE(o.IsNull());
  o.Set("b", 1);
  o.Set("a", "x");
  o.Set(std::string("c"), true);
  o.Set("b", 2);
  ASSERT_EQ(o.size(), 3u);
  std::vector<std::string> keys;
  for (const Member& m : o) keys.push_back(std::string(m.key));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(o.Get("b").AsInt64(), 2);
  EXPECT_TRUE(o.Erase("a"));
  EXPECT_FALSE(o.Erase("a"));
  *o.FindOrAdd("d") = Value("new");
  EXPECT_EQ(Stringify(Value(o)), R"({"b":2,"c":true,"d":"new"})");

  // Many keys in reverse order take the sorted path, duplicates keep the last.
  Object big{{"k", 0}};
  for (int i = 99; i >= 0; --i) big.Set("k" + std::to_string(i), i);
  EXPECT_EQ(big.size(), 101u);
  EXPECT_EQ(big.Get("k0").AsInt64(), 0);
  EXPECT_EQ(big.Get("k57").AsInt64(), 57);
  Object lit{{"z", 1}, {"a", 2}, {"z", 3}};
  EXPECT_EQ(Stringify(Value(lit)), R"({"a":2,"z":3})");

  Value v;
  v.Set("x", 1);  // absent becomes an object
  EXPECT_TRUE(v.IsObject());
  Value s("text");
  s.Append(1);  // a non-list becomes a list
  EXPECT_EQ(Stringify(s), "[1]");
}

TEST(Value, ObjectChangesMatchAMapModel) {
  std::mt19937 rng(7);
  std::map<std::string, int64_t> model;
  Value parsed = Parse(R"({"k3":3,"k1":1,"k2":2})");
  Object o = parsed.AsObject();
  model = {{"k1", 1}, {"k2", 2}, {"k3", 3}};
  std::vector<Object> snapshots;
  std::vector<std::map<std::string, int64_t>> snapshotModels;
  for (int step = 0; step < 3000; ++step) {
    const std::string key = "k" + std::to_string(rng() % 40);
    switch (rng() % 4) {
      case 0:
      case 1:
        o.Set(key, static_cast<int64_t>(step));
        model[key] = step;
        break;
      case 2:
        EXPECT_EQ(o.Erase(key), model.erase(key) == 1);
        break;
      case 3:
        if (Value* v = o.FindMutable(key)) {
          *v = Value(-step);
          model[key] = -step;
        } else {
          EXPECT_EQ(model.count(key), 0u);
        }
        break;
    }
    if (step % 500 == 0) {
      snapshots.push_back(o);  // shared until the next change detaches it
      snapshotModels.push_back(model);
    }
  }
  auto check = [](const Object& obj, const std::map<std::string, int64_t>& m) {
    ASSERT_EQ(obj.size(), m.size());
    auto it = m.begin();
    for (const Member& member : obj) {
      EXPECT_EQ(member.key, it->first);
      EXPECT_EQ(IntValue(member.value), it->second);
      ++it;
    }
  };
  check(o, model);
  for (size_t i = 0; i < snapshots.size(); ++i) check(snapshots[i], snapshotModels[i]);
  EXPECT_EQ(Stringify(parsed), R"({"k1":1,"k2":2,"k3":3})");
}

// Keys of every length, from the reader (kept in the object's block) and from
// changes (kept on their own), through growth, erasure and shared copies.
TEST(Value, KeysOfEveryLengthSurviveChangesAndCopies) {
  auto keyOf = [](size_t i) { return std::string(i % 24, static_cast<char>('a' + i % 26)) + std::to_string(i); };
  std::string text = "{";
  std::map<std::string, int64_t> model;
  for (size_t i = 0; i < 12; ++i) {
    text += (i ? "," : "") + Stringify(Value(keyOf(i))) + ":" + std::to_string(i);
    model[keyOf(i)] = static_cast<int64_t>(i);
  }
  Object o = Parse(text + "}").AsObject();
  Object first = o;  // shares the parsed node
  std::vector<Key> kept;
  for (const Member& m : o) kept.push_back(m.key);  // copies outlive the object
  std::mt19937 rng(11);
  for (int step = 0; step < 2000; ++step) {
    const std::string key = keyOf(rng() % 40);
    if (rng() % 3) {
      o.Set(key, step);
      model[key] = step;
    } else {
      EXPECT_EQ(o.Erase(key), model.erase(key) == 1);
    }
  }
  ASSERT_EQ(o.size(), model.size());
  auto it = model.begin();
  for (const Member& m : o) {
    EXPECT_EQ(m.key, it->first);
    EXPECT_EQ(m.key.size(), it->first.size());
    EXPECT_EQ(IntValue(m.value), it->second);
    EXPECT_EQ(IntValue(o.Get(it->first)), it->second);
    ++it;
  }
  EXPECT_EQ(first.size(), 12u);
  EXPECT_EQ(IntValue(first.Get(keyOf(11))), 11);
  first = Object();
  o = Object();
  ASSERT_EQ(kept.size(), 12u);
  std::vector<std::string> keptText(kept.begin(), kept.end());
  std::vector<std::string> expected;
  for (size_t i = 0; i < 12; ++i) expected.push_back(keyOf(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keptText, expected);

  // Keys compare and join like strings, whatever their length.
  Key shortKey("type");
  Key longKey("parent_tool_use_id");
  EXPECT_EQ(shortKey, "type");
  EXPECT_NE(shortKey, longKey);
  EXPECT_LT(longKey, shortKey);
  EXPECT_EQ(longKey, Key(std::string("parent_tool_use_id")));
  EXPECT_EQ("a." + longKey, "a.parent_tool_use_id");
  EXPECT_EQ(std::string("b.") + shortKey, "b.type");
  Key moved = std::move(longKey);
  EXPECT_EQ(moved.view(), "parent_tool_use_id");
  EXPECT_TRUE(Key().empty());
  EXPECT_EQ(Key(""), Key());
}

TEST(Value, CopiesAreIndependentAtDepth) {
  const std::string text = R"({"a":{"b":{"c":[1,{"d":"x"}]}},"e":"long enough to live in a node"})";
  Value source = Parse(text);
  Value copy = source;
  Object cloned = CloneMap(source.AsObject());
  EXPECT_TRUE(cloned.SharesWith(source.AsObject()));  // O(1) until written

  // Change the copy deep down: the source and the clone do not move.
  Value* c = copy.FindMutable("a")->FindMutable("b")->FindMutable("c");
  c->Append(3);
  c->MutableAt(1)->Set("d", "changed");
  EXPECT_EQ(Stringify(source), R"({"a":{"b":{"c":[1,{"d":"x"}]}},"e":"long enough to live in a node"})");
  EXPECT_EQ(Stringify(Value(cloned)), Stringify(source));
  EXPECT_EQ(Stringify(copy), R"({"a":{"b":{"c":[1,{"d":"changed"},3]}},"e":"long enough to live in a node"})");

  // And the other way round.
  Value* d = cloned.FindMutable("a")->FindMutable("b");
  d->Erase("c");
  source.Set("e", 5);
  EXPECT_EQ(Stringify(Value(cloned)), R"({"a":{"b":{}},"e":"long enough to live in a node"})");
  EXPECT_EQ(Stringify(source), R"({"a":{"b":{"c":[1,{"d":"x"}]}},"e":5})");
  EXPECT_EQ(Stringify(copy), R"({"a":{"b":{"c":[1,{"d":"changed"},3]}},"e":"long enough to live in a node"})");

  // Handles taken from a value detach on change, too.
  Object handle = source.Get("a").AsObject();
  handle.Set("new", 1);
  EXPECT_FALSE(source.Get("a").Has("new"));
  // An unshared value changes in place.
  Value solo = Parse(R"({"k":[1]})");
  const Value* before = &solo.Get("k");
  solo.FindMutable("k")->Append(2);
  EXPECT_EQ(&solo.Get("k"), before);
}

TEST(Value, CloneConvertsTypedLists) {
  const Object inner{{"x", 1}};
  Object tree{{"objs", Value::ObjectListOf({inner, Object()})},
              {"strs", Value::StringListOf({"a", ""})},
              {"none", Value::StringListOf({})},
              {"deep", Object{{"objs", Value::ObjectListOf({inner})}}}};
  Object plain = CloneMap(tree);
  EXPECT_EQ(plain.Get("objs").kind(), Kind::kList);
  EXPECT_EQ(plain.Get("objs").At(0).kind(), Kind::kObject);
  EXPECT_TRUE(plain.Get("objs").At(1).IsAbsent());
  EXPECT_EQ(plain.Get("strs").kind(), Kind::kStringList);
  EXPECT_TRUE(plain.Has("none"));
  EXPECT_TRUE(plain.Get("none").IsAbsent());
  EXPECT_EQ(plain.Get("deep").Get("objs").kind(), Kind::kList);

  Object kept = CloneMapPreserveTypedSlices(tree);
  EXPECT_EQ(kept.Get("objs").kind(), Kind::kObjectList);
  EXPECT_EQ(kept.Get("deep").Get("objs").kind(), Kind::kObjectList);
  EXPECT_TRUE(kept.Get("none").IsAbsent());
  EXPECT_EQ(tree.Get("objs").kind(), Kind::kObjectList);  // source untouched

  EXPECT_EQ(CloneValue(Value::ObjectListOf({inner})).kind(), Kind::kList);
  EXPECT_EQ(CloneValuePreserveTypedSlices(Value::ObjectListOf({inner})).kind(), Kind::kObjectList);
  EXPECT_TRUE(CloneValue(Value::StringListOf({})).IsAbsent());
  EXPECT_TRUE(CloneValuePreserveTypedSlices(Value::StringListOf({})).IsAbsent());
  EXPECT_EQ(CloneAnySlice(List{Value::ObjectListOf({inner})}).At(0).kind(), Kind::kList);
  EXPECT_EQ(CloneAnySlicePreserveTypedSlices(List{Value::ObjectListOf({inner})}).At(0).kind(),
            Kind::kObjectList);
  EXPECT_TRUE(CloneMap(Object()).IsNull());
  EXPECT_TRUE(CloneAnySlice(List()).IsNull());
}

// A plain tree is its own JSON form: writing and reading it back gives it
// unchanged. Anything else needs the round trip to become plain.
TEST(Value, PlainJSONReadsBackAsItself) {
  std::string deep;
  for (int i = 0; i < 9000; ++i) deep += '[';
  for (int i = 0; i < 9000; ++i) deep += ']';
  for (const char* text : {R"({"a":[1,2.5e3,-0,"x",true,null,{}],"b":{"c":"\u00e9"}})", "[]", R"("")", "null"}) {
    const Value plain = Parse(text);
    EXPECT_TRUE(IsPlainJSON(plain)) << text;
    auto written = Encode(plain);
    ASSERT_TRUE(written.has_value());
    auto read = DecodeStrict(*written);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, plain) << text;
  }
  EXPECT_TRUE(IsPlainJSON(Parse(deep)));

  struct Case {
    const char* name;
    Value value;
  };
  const std::vector<Case> typed = {
      {"native integer", Value(Object{{"n", Value::Int64(1)}})},
      {"native float", Value(List{Value(1.5)})},
      {"string list", Value::StringListOf({"a"})},
      {"object list", Value::ObjectListOf({Object{{"k", "v"}}})},
      {"invalid UTF-8 text", Value(List{Value(std::string("\xff"))})},
      {"invalid UTF-8 key", Value(Object{{std::string_view("\xc3"), "v"}})},
      {"empty number text", Value::Number("")},
  };
  for (const Case& c : typed) EXPECT_FALSE(IsPlainJSON(c.value)) << c.name;
}

TEST(Value, CloneSeesTypedListsPlacedThroughMutableReferences) {
  Value tree = Parse(R"({"a":{"b":[1]}})");
  Object first = CloneMap(tree.AsObject());
  EXPECT_TRUE(first.SharesWith(tree.AsObject()));
  *tree.FindMutable("a")->FindMutable("b") = Value::StringListOf({});
  Object second = CloneMap(tree.AsObject());
  EXPECT_TRUE(second.Get("a").Has("b"));
  EXPECT_TRUE(second.Get("a").Get("b").IsAbsent());
  EXPECT_EQ(Stringify(Value(first)), R"({"a":{"b":[1]}})");
}

// Every reference a change hands out can be used to put a typed list into the
// tree; a later deep copy must still convert it (an empty list of strings to
// absent, a list of objects to a plain list).
TEST(Value, CloneSeesTypedListsPlacedThroughSlots) {
  struct Case {
    const char* name;
    std::function<Value()> build;  // a tree holding a typed list at "k", possibly nested
    std::function<const Value&(const Value&)> pick;  // finds it again in a copy
    Kind plain;                    // its kind after CloneValue
  };
  const auto atK = [](const Value& v) -> const Value& { return v.Get("k"); };
  const Case cases[] = {
      {"Object::FindOrAdd assigned",
       [] {
         Object o = Object::New();
         *o.FindOrAdd("k") = Value::StringListOf({});
         return Value(o);
       },
       atK, Kind::kAbsent},
      {"Value::FindOrAdd appended to",
       [] {
         Value v(Object::New());
         v.FindOrAdd("k")->Append(Value::ObjectListOf({Object{{"a", 1}}}));
         return v;
       },
       [](const Value& v) -> const Value& { return v.Get("k").At(0); }, Kind::kList},
      {"FindOrAdd nested",
       [] {
         Value v(Object::New());
         v.FindOrAdd("c")->FindOrAdd("d")->Set("k", Value::StringListOf({}));
         return v;
       },
       [](const Value& v) -> const Value& { return v.Get("c").Get("d").Get("k"); }, Kind::kAbsent},
      {"List::MutableAt after Append",
       [] {
         List l = List::New();
         l.Append(Object::New());
         l.MutableAt(0)->Set("k", Value::ObjectListOf({Object{{"a", 1}}}));
         return Value(l);
       },
       [](const Value& v) -> const Value& { return v.At(0).Get("k"); }, Kind::kList},
      {"Value::MutableAt replaced",
       [] {
         Value v(List::New());
         v.Append(1);
         *v.MutableAt(0) = Value::StringListOf({});
         return v;
       },
       [](const Value& v) -> const Value& { return v.At(0); }, Kind::kAbsent},
      {"FindOrAdd chain",
       [] {
         Value v(Object::New());
         *v.FindOrAdd("a")->FindOrAdd("k") = Value::StringListOf({});
         return v;
       },
       [](const Value& v) -> const Value& { return v.Get("a").Get("k"); }, Kind::kAbsent},
      {"FindMutable after parse",
       [] {
         Value v = Parse(R"({"a":{"k":[1]}})");
         *v.FindMutable("a")->FindMutable("k") = Value::StringListOf({});
         return v;
       },
       [](const Value& v) -> const Value& { return v.Get("a").Get("k"); }, Kind::kAbsent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value tree = c.build();
    const Kind typed = c.pick(tree).kind();
    ASSERT_TRUE(typed == Kind::kStringList || typed == Kind::kObjectList);
    EXPECT_EQ(c.pick(CloneValue(tree)).kind(), c.plain);
    const Kind kept = c.pick(CloneValuePreserveTypedSlices(tree)).kind();
    EXPECT_EQ(kept, typed == Kind::kObjectList ? Kind::kObjectList : Kind::kAbsent);
    EXPECT_EQ(c.pick(tree).kind(), typed);  // the source is untouched
  }
}

// A slot marks its container changed on every use, so a change made through a
// slot kept across a read of the tree is still seen by later clones.
TEST(Value, SlotKeptAcrossAReadStillMarksTheChange) {
  Value v = Parse(R"({"a":1,"b":{"c":2}})");
  Slot a = v.FindMutable("a");
  EXPECT_EQ(CloneValue(v), v);  // resolves the tree as free of typed lists
  *a = Value::StringListOf({});
  EXPECT_TRUE(CloneValue(v).Get("a").IsAbsent());
  EXPECT_FALSE(v.FindMutable("missing"));
  EXPECT_FALSE(v.MutableAt(0));
  Value list(List{1, 2});
  EXPECT_FALSE(list.MutableAt(2));
  EXPECT_EQ(list.MutableAt(1)->AsInt64(), 2);
}

#ifndef NDEBUG
TEST(ValueDeathTest, SlotUsedAfterItsContainerWasCopiedAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto useAfterCopy = [] {
    Object o{{"k", 1}};
    Slot k = o.FindMutable("k");
    const Object copy = o;
    *k = Value(2);
  };
  EXPECT_DEATH(useAfterCopy(),
      "a Slot was used after the container it points into was copied");
}
#endif

TEST(Value, ShallowAndConditionalCopies) {
  const Object empty = Object::New();
  const Object one{{"a", 1}};
  EXPECT_TRUE(CloneMapShallowIfNonEmpty(Object()).IsNull());
  EXPECT_TRUE(CloneMapShallowIfNonEmpty(empty).IsNull());
  EXPECT_EQ(CloneMapShallowIfNonEmpty(one), one);
  EXPECT_TRUE(CloneMapIfNonEmpty(empty).IsNull());
  EXPECT_EQ(CloneMapIfNonEmpty(one), one);
  EXPECT_TRUE(CloneMapOrEmpty(Object()).IsPresent());
  EXPECT_TRUE(CloneMapOrEmpty(Object()).empty());
  const std::vector<Object> maps{empty, one, Object()};
  EXPECT_EQ(CloneNonEmptyMapSliceShallow(maps).size(), 1u);
  EXPECT_EQ(CloneMapSlice(maps).size(), 3u);
  EXPECT_FALSE(CloneStringSlice(std::vector<std::string>{}).has_value());
  EXPECT_EQ(*CloneStringSlice(std::vector<std::string>{"a", ""}), (std::vector<std::string>{"a", ""}));
  EXPECT_FALSE(CloneStringMapIfNonEmpty({}).has_value());
  EXPECT_EQ(CloneStringMap({{"k", "v"}}).at("k"), "v");

  // A shallow copy changed at the top leaves the original alone.
  Object shallow = CloneMapShallowIfNonEmpty(one);
  shallow.Set("b", 2);
  EXPECT_FALSE(one.Has("b"));
}

TEST(Value, EqualityIsByKindAndContent) {
  EXPECT_EQ(Parse(R"({"a":[1,"x",null]})"), Parse(R"({ "a" : [1, "x", null] })"));
  EXPECT_NE(Value::Number("1"), Value::Number("1.0"));
  EXPECT_NE(Value(1), Value::Int32(1));
  EXPECT_NE(Value("1"), Value::Number("1"));
  EXPECT_NE(Parse(R"({"a":1})"), Parse(R"({"a":1,"b":2})"));
}

List sharedStrings(const std::vector<std::string>& texts) {
  SharedStringList builder(64, texts.size());  // too little room: the buffer grows
  for (const std::string& t : texts) builder.Add(t);
  return builder.Take();
}

// Strings of one shared buffer behave as plain strings in every way:
// reading, equality, writing, copies that outlive the list, changes.
TEST(Value, SharedStringsActAsPlainStrings) {
  const std::string longLine = "a line long enough for a node, with \"quotes\" and \xc3\xa9";
  const std::string other = "another line past the inline size";
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"a"}, {"short", longLine, "", other}, {longLine, longLine, other, longLine}};
  for (const auto& texts : cases) {
    List plain = List::New();
    for (const std::string& t : texts) plain.Append(Value(t));
    const List shared = sharedStrings(texts);
    ASSERT_TRUE(shared.IsPresent());
    EXPECT_EQ(shared, plain);
    EXPECT_EQ(Stringify(Value(shared)), Stringify(Value(plain)));
    EXPECT_TRUE(IsPlainJSON(Value(shared)));
    ASSERT_EQ(shared.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_TRUE(shared[i].IsString());
      EXPECT_EQ(shared[i].kind(), Kind::kString);
      EXPECT_EQ(shared[i].AsString(), texts[i]);
      EXPECT_EQ(StringValue(shared[i]), texts[i]);
    }
  }

  // A head and a tail make one string; a builder left untaken frees all.
  {
    SharedStringList builder(0, 0);
    builder.Add("-", longLine);
    builder.Add("+", "x");
    EXPECT_EQ(Stringify(Value(builder.Take())), Stringify(Value(List{"-" + longLine, "+x"})));
    builder.Add(longLine);
    builder.Add(other);
  }

  // A copied string outlives its list; a change to a copy of the list leaves
  // the first one as it was.
  Value kept;
  List changed;
  {
    List strings = sharedStrings({"first string of the shared buffer", longLine, other});
    kept = strings[1];
    changed = strings;
    *changed.MutableAt(0) = Value("replaced");
    EXPECT_EQ(strings[0].AsString(), "first string of the shared buffer");
    EXPECT_EQ(CloneAnySlice(strings), strings);
  }
  EXPECT_EQ(kept.AsString(), longLine);
  EXPECT_EQ(Stringify(Value(changed)), Stringify(Value(List{"replaced", longLine, other})));

  // Copies dropped on many threads at once give back each reference exactly
  // once.
  const List shared = sharedStrings({longLine, other, longLine});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 2000; ++i) {
        List copy = shared;
        copy.Append(Value(i));  // detaches: each string is copied, then dropped
        Value one = copy[static_cast<size_t>(i % 3)];
        ASSERT_FALSE(one.AsString().empty());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared[2].AsString(), longLine);
}

// A text read from a tree holds the tree's own string (a document's piece,
// a node) and reads, compares and writes as that string; Apart copies a
// document's piece so that it keeps no block alive; other kinds read as their
// StringValue. An empty text is written as an empty string, never as null.
TEST(Text, SharesTheStringItWasReadFrom) {
  const std::string longText(40, 'p');
  const Value doc = Parse(R"({"long":")" + longText + R"(","short":"s","n":12.50,"b":true,"null":null})");
  const Value& piece = doc.Get("long");
  const Text shared = Text::Of(piece);
  EXPECT_TRUE(Value(shared).SharesWith(piece));
  EXPECT_EQ(shared, longText);
  const Text apart = Text::Apart(piece);
  EXPECT_FALSE(Value(apart).SharesWith(piece));
  EXPECT_EQ(apart, longText);
  const Value node = Value(std::string(longText));
  EXPECT_TRUE(Value(Text::Apart(node)).SharesWith(node));

  struct Case {
    const char* key;
    const char* text;
  };
  for (const Case& c : {Case{"short", "s"}, Case{"n", "12.50"}, Case{"b", ""}, Case{"null", ""}, Case{"missing", ""}}) {
    SCOPED_TRACE(c.key);
    const Text t = Text::Of(doc.Get(c.key));
    EXPECT_EQ(t, c.text);
    EXPECT_EQ(Stringify(Value(t)), Stringify(Value(c.text)));
  }
  EXPECT_EQ(Stringify(Value(Text())), R"("")");

  // A text made from a string outlives it; copies stay equal.
  Text made;
  {
    std::string source(100, 'm');
    made = std::move(source);
  }
  const Text copy = made;
  EXPECT_EQ(copy, std::string(100, 'm'));
  EXPECT_TRUE(Value(copy).SharesWith(Value(made)));
}

TEST(Text, ReadsAsAString) {
  const Text t = std::string("a text past the inline size");
  const std::string asString = t;
  EXPECT_EQ(asString, "a text past the inline size");
  EXPECT_EQ(t + "!", "a text past the inline size!");
  EXPECT_EQ("<" + t, "<a text past the inline size");
  EXPECT_EQ(std::string("x") + t, "xa text past the inline size");
  EXPECT_TRUE(t.starts_with("a text") && t.ends_with("size") && t.contains("inline"));
  EXPECT_EQ(t.find("past"), 7u);
  EXPECT_EQ(t.substr(2, 4), "text");
  EXPECT_LT(Text("a"), Text("b"));
  EXPECT_LT(Text("a"), std::string("b"));
  EXPECT_TRUE(Text("") == "" && Text().empty() && Text("").empty());
  EXPECT_NE(t, "a text");
  std::unordered_set<Text> set{Text("one"), Text(std::string(30, 'k'))};
  EXPECT_TRUE(set.contains(std::string(30, 'k')));
  EXPECT_FALSE(set.contains("two"));
  std::map<std::string, int, std::less<>> byName{{"key", 1}};
  EXPECT_EQ(byName.find(Text("key").view())->second, 1);
}

// A moved string becomes one flat node up to a size and is taken over past
// it; either way the value reads back the text, also once the string is gone.
TEST(Value, MovedStringsOfEverySize) {
  for (size_t n : {size_t{0}, size_t{14}, size_t{15}, size_t{16384}, size_t{16385}, size_t{1} << 20}) {
    SCOPED_TRACE(n);
    std::string text(n, 'w');
    if (n > 0) text[n - 1] = 'z';
    std::string source = text;
    source.reserve(n * 2 + 64);
    const Value v(std::move(source));
    source.assign(8, 'q');
    ASSERT_TRUE(v.IsString());
    EXPECT_EQ(v.AsString(), text);
    const Value copy = v;
    EXPECT_EQ(copy.AsString(), text);
  }
}

TEST(Value, SharedTreesAcrossThreads) {
  const Value shared = Parse(R"({"a":{"b":[1,2,3]},"s":"a string stored in its own node"})");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 2000; ++i) {
        Value mine = shared;
        mine.FindMutable("a")->FindMutable("b")->Append(t);
        Object m = CloneMap(mine.AsObject());
        m.Set("i", i);
        ASSERT_EQ(mine.Get("a").Get("b").size(), 4u);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Stringify(shared), R"({"a":{"b":[1,2,3]},"s":"a string stored in its own node"})");
}

}  // namespace
}  // namespace quarn::jsonvalue
