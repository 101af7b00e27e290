// Parsed documents: a small one keeps its containers and strings in one
// block that lives while any piece of it does; long keys may be kept for the
// life of the process; string values that come back are shared between
// documents. These tests check that pieces outlive their document, that
// changes never reach other copies, and that failures leave nothing behind
// (run under ASan).

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "protocol/jsonvalue/recurring.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::jsonvalue {
namespace {

Value ParseDoc(std::string_view text) {
  auto v = DecodeStrict(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().message();
  return v ? *v : Value();
}

std::string Text(const Value& v) {
  auto s = Encode(v);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? *s : std::string();
}

constexpr std::string_view kEvent =
    R"({"type":"stream_event","session_id":"5f1c3a2e-8d4b-4c1a-9e7f-0a1b2c3d4e5f","uuid":"e11000000",)"
    R"("parent_tool_use_id":null,"event":{"type":"content_block_delta","index":0,)"
    R"("delta":{"type":"text_delta","text":"a text long enough to be a piece"}},)"
    R"("list":["a long item of the list, not inline",{"inner":"another long text, not inline"},[],{}]})";

// A document larger than the block limit, read the other way.
std::string LargeDoc() {
  std::string doc = R"({"items":[)";
  for (int i = 0; i < 400; ++i) {
    if (i) doc += ',';
    doc += R"({"name":"item number )" + std::to_string(i) + R"( with a long name","session_identifier":"x"})";
  }
  doc += R"(],"tail":"the last long string of the document"})";
  return doc;
}

TEST(Document, PiecesOutliveTheirDocument) {
  struct Case {
    std::string doc;
    std::vector<std::string> path;  // keys, or "#n" for a list item
    std::string want;
  };
  const std::string large = LargeDoc();
  const Case cases[] = {
      {std::string(kEvent), {"session_id"}, R"("5f1c3a2e-8d4b-4c1a-9e7f-0a1b2c3d4e5f")"},
      {std::string(kEvent), {"event", "delta", "text"}, R"("a text long enough to be a piece")"},
      {std::string(kEvent), {"event", "delta"}, R"({"text":"a text long enough to be a piece","type":"text_delta"})"},
      {std::string(kEvent), {"event"},
       R"({"delta":{"text":"a text long enough to be a piece","type":"text_delta"},"index":0,"type":"content_block_delta"})"},
      {std::string(kEvent), {"list", "#0"}, R"("a long item of the list, not inline")"},
      {std::string(kEvent), {"list", "#1"}, R"({"inner":"another long text, not inline"})"},
      {std::string(kEvent), {"list", "#2"}, "[]"},
      {std::string(kEvent), {"list", "#3"}, "{}"},
      {R"("a document that is one long string")", {}, R"("a document that is one long string")"},
      {R"([[["deep inside three lists, a long one"]]])", {"#0", "#0"}, R"(["deep inside three lists, a long one"])"},
      {large, {"items", "#399", "name"}, R"("item number 399 with a long name")"},
      {large, {"tail"}, R"("the last long string of the document")"},
  };
  for (const auto& c : cases) {
    Value piece;
    {
      Value doc = ParseDoc(c.doc);
      const Value* at = &doc;
      for (const auto& step : c.path) {
        at = step[0] == '#' ? &at->At(std::stoul(step.substr(1))) : &at->Get(step);
      }
      piece = *at;
    }
    EXPECT_EQ(Text(piece), c.want) << c.doc;
    // A copy of the piece's members outlives the piece too.
    Value copy = piece;
    piece = Value();
    EXPECT_EQ(Text(copy), c.want) << c.doc;
  }
}

TEST(Document, KeysOutliveTheirDocument) {
  std::vector<Key> keys;
  {
    Value doc = ParseDoc(R"({"parent_tool_use_id":1,"a_key_of_sixty_four_bytes_or_so_and_more_than_that_to_be_sure__":2,)"
                         R"("with\u0020escape_long":3,"short":4})");
    for (const Member& m : doc.Members()) keys.push_back(m.key);
  }
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].view(), "a_key_of_sixty_four_bytes_or_so_and_more_than_that_to_be_sure__");
  EXPECT_EQ(keys[1].view(), "parent_tool_use_id");
  EXPECT_EQ(keys[2].view(), "short");
  EXPECT_EQ(keys[3].view(), "with escape_long");
}

TEST(Document, ChangesToACopyLeaveTheDocumentAlone) {
  const std::string before = Text(ParseDoc(kEvent));
  struct Case {
    const char* name;
    void (*change)(Value&);
    std::string want;  // the changed copy's "event" member
  };
  const Case cases[] = {
      {"set", [](Value& v) { v.FindMutable("event")->Set("added_member_key", "a new long string value"); },
       R"({"added_member_key":"a new long string value","delta":{"text":"a text long enough to be a piece","type":"text_delta"},"index":0,"type":"content_block_delta"})"},
      {"erase", [](Value& v) { v.FindMutable("event")->Erase("delta"); },
       R"({"index":0,"type":"content_block_delta"})"},
      {"replace", [](Value& v) { v.FindMutable("event")->FindMutable("delta")->Set("text", "changed"); },
       R"({"delta":{"text":"changed","type":"text_delta"},"index":0,"type":"content_block_delta"})"},
      {"grow past its room",
       [](Value& v) {
         Slot event = v.FindMutable("event");
         for (int i = 0; i < 10; ++i) event->Set("grown_" + std::to_string(i), i);
         event->Erase("delta");
         event->Erase("index");
       },
       R"({"grown_0":0,"grown_1":1,"grown_2":2,"grown_3":3,"grown_4":4,"grown_5":5,"grown_6":6,"grown_7":7,"grown_8":8,"grown_9":9,"type":"content_block_delta"})"},
  };
  for (const auto& c : cases) {
    Value doc = ParseDoc(kEvent);
    Value copy = doc;
    c.change(copy);
    EXPECT_EQ(Text(copy.Get("event")), c.want) << c.name;
    EXPECT_EQ(Text(doc), before) << c.name;
    // The document dies first; the copy keeps what it shares with it.
    doc = Value();
    EXPECT_EQ(Text(copy.Get("event")), c.want) << c.name;
  }
}

TEST(Document, WideTreesFreeEveryPart) {
  // Objects of many objects and lists, in a block and (large) on their own,
  // some changed in place (a member of their own, members grown past their
  // room), some parts held elsewhere: the tree dies with more containers
  // waiting than the freeing loop keeps at hand, and what is held lives on
  // (run under ASan).
  for (const int wide : {40, 400}) {
    std::string text = "{";
    for (int i = 0; i < wide; ++i) {
      if (i) text += ",";
      text += R"("k)" + std::to_string(i) + R"(":{"s":"a long string value number )" + std::to_string(i) +
              R"(","l":[{"x":[]},"another long piece of text here"]})";
    }
    text += "}";
    Value doc = ParseDoc(text);
    std::vector<Value> held;
    for (int i = 0; i < wide; i += 7) held.push_back(doc.Get("k" + std::to_string(i)).Get("l"));
    for (int i = 1; i < wide; i += 5) {
      Slot k = doc.FindMutable("k" + std::to_string(i));
      k->Set("own", "a member of its own, long enough not to be inline");
      for (int j = 0; j < 6; ++j) k->Set("grown_" + std::to_string(j), j);
    }
    EXPECT_EQ(Text(doc.Get("k1")),
              R"({"grown_0":0,"grown_1":1,"grown_2":2,"grown_3":3,"grown_4":4,"grown_5":5,"l":[{"x":[]},"another long piece of text here"],"own":"a member of its own, long enough not to be inline","s":"a long string value number 1"})")
        << wide;
    doc = Value();
    for (const Value& l : held) EXPECT_EQ(Text(l), R"([{"x":[]},"another long piece of text here"])") << wide;
  }
}

TEST(Document, ChangesInPlaceWhenNotShared) {
  Value doc = ParseDoc(kEvent);
  Slot list = doc.FindMutable("list");
  for (int i = 0; i < 20; ++i) list->Append("appended long string number " + std::to_string(i));
  list->MutableAt(0)->Set("k", "now an object with a long string");
  Value kept = doc.Get("list").At(21);
  doc.Erase("event");
  doc.Set("session_id", "replaced");
  EXPECT_EQ(doc.Get("list").size(), 24u);
  EXPECT_EQ(Text(doc.Get("list").At(0)), R"({"k":"now an object with a long string"})");
  EXPECT_EQ(doc.Get("session_id").AsString(), "replaced");
  doc = Value();
  EXPECT_EQ(kept.AsString(), "appended long string number 17");
}

TEST(Document, DeepDocuments) {
  for (const int depth : {100, 5000, 9999}) {
    std::string text(depth, '[');
    text += R"("the innermost long string")";
    text.append(depth, ']');
    Value inner;
    {
      Value doc = ParseDoc(text);
      const Value* at = &doc;
      for (int i = 0; i + 1 < depth; ++i) at = &at->At(0);
      inner = *at;
    }
    EXPECT_EQ(Text(inner), R"(["the innermost long string"])") << depth;
  }
}

TEST(Document, FailedReadsLeaveNothingBehind) {
  // Each fails after containers and strings of the document were made; the
  // leak checker sees anything left over.
  const char* cases[] = {
      R"({"a":{"b":"a long string value here"},"c":[{"d":"another long value"},{}],"e":)",
      R"({"a":{"b":"a long string value here"},"c":[{"d":"another long value"}] x)",
      R"([{"a":"a long string value here"},["more long text in a list"],{"b":tru}])",
      R"({"parent_tool_use_id":"a long string value here","x":{"y":[1,2,{"z":"long long long long"}]}}})",
      R"({"dup":{"x":"a long string value here"},"dup":["another long text"],"dup":"the last long value")",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(DecodeStrict(text).has_value()) << text;
  }
  // And a read afterwards is whole.
  EXPECT_EQ(Text(ParseDoc(kEvent).Get("session_id")), R"("5f1c3a2e-8d4b-4c1a-9e7f-0a1b2c3d4e5f")");
}

TEST(Document, DuplicateKeysDropWholeSubtrees) {
  Value doc = ParseDoc(
      R"({"dup":{"x":"a long string value here","y":["a list of one long string"]},"dup":["another long text"],)"
      R"("dup":{"z":"the last long value wins"}})");
  EXPECT_EQ(Text(doc), R"({"dup":{"z":"the last long value wins"}})");
  Value last = doc.Get("dup").Get("z");
  doc = Value();
  EXPECT_EQ(last.AsString(), "the last long value wins");
}

TEST(Document, PiecesSharedAcrossThreads) {
  // Two threads copy and drop pieces of one document while the main thread
  // drops its own handle: the counts of the block stay exact.
  for (int round = 0; round < 20; ++round) {
    Value doc = ParseDoc(kEvent);
    Value a = doc;
    Value b = doc;
    auto work = [](Value mine) {
      for (int i = 0; i < 200; ++i) {
        Value piece = mine.Get("session_id");
        Value event = mine.Get("event");
        Value text = event.Get("delta").Get("text");
        Value item = mine.Get("list").At(1);
        ASSERT_EQ(text.AsString(), "a text long enough to be a piece");
        ASSERT_EQ(item.Get("inner").AsString(), "another long text, not inline");
        ASSERT_EQ(piece.AsString().size(), 36u);
      }
      Value keep = mine.Get("event");
      mine = Value();
      ASSERT_EQ(keep.Get("type").AsString(), "content_block_delta");
    };
    std::thread t1(work, std::move(a));
    std::thread t2(work, std::move(b));
    doc = Value();
    t1.join();
    t2.join();
  }
}

TEST(Document, RepeatedValuesStayCorrect) {
  // The same long values on line after line are shared; each document still
  // reads its own, and what is kept outlives them all.
  std::vector<Value> kept;
  for (int i = 0; i < 300; ++i) {
    const std::string line = R"({"session_id":"5f1c3a2e-8d4b-4c1a-9e7f-0a1b2c3d4e5f","type":"content_block_delta",)"
                             R"("text":"a unique long text number )" +
                             std::to_string(i) + R"("})";
    Value doc = ParseDoc(line);
    EXPECT_EQ(doc.Get("type").AsString(), "content_block_delta");
    EXPECT_EQ(doc.Get("text").AsString(), "a unique long text number " + std::to_string(i));
    if (i % 50 == 0) kept.push_back(doc.Get("session_id"));
  }
  for (const Value& v : kept) EXPECT_EQ(v.AsString(), "5f1c3a2e-8d4b-4c1a-9e7f-0a1b2c3d4e5f");
}

TEST(Document, RecurringStringsAreKeptOnce) {
  // A recurring text is one copy for the process, however many trees hold
  // it; short, long and overflowing texts are ordinary values. Each reads,
  // compares and is written as an ordinary string value of its text.
  const std::string id = "5f1c3a2e-8d4b-4c1a-9e7f-0a1b2c3d4e5f";
  struct Case {
    std::string Text;
    bool Kept;
  };
  const Case cases[] = {
      {"", false},
      {"short", false},
      {id, true},
      {"zadivo-mezzo-4-6-with-a-longer-name", true},
      {std::string(64, 'k'), true},
      {std::string(65, 'l'), false},
      {"a \"quoted\" text\nwith escapes, long enough", true},
  };
  for (const Case& c : cases) {
    const Value a = RecurringString(c.Text);
    const Value b = RecurringString(c.Text);
    EXPECT_EQ(a.AsString(), c.Text);
    EXPECT_EQ(a, Value(c.Text));
    EXPECT_EQ(Text(Object{{"session_id", a}}), Text(Object{{"session_id", c.Text}}));
    EXPECT_EQ(a.AsString().data() == b.AsString().data(), c.Kept) << c.Text;
  }
  // Many threads ask at once for the same texts and for more distinct ones
  // than are kept: each gets its own text back.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &id] {
      for (int i = 0; i < 40; ++i) {
        const std::string text = "a recurring text of thread " + std::to_string(t) + " number " + std::to_string(i);
        EXPECT_EQ(RecurringString(text).AsString(), text);
        EXPECT_EQ(RecurringString(id).AsString(), id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(RecurringString(id).AsString().data(), RecurringString(id).AsString().data());
}

TEST(Document, TextsOfEveryLengthReadBack) {
  // Texts are copied in steps of a few sizes: each length, plain or with an
  // escape after it, new or seen before, reads back as written.
  for (int round = 0; round < 3; ++round) {
    for (size_t len = 0; len < 80; ++len) {
      std::string text;
      for (size_t i = 0; i < len; ++i) text += static_cast<char>('a' + (i * 7 + len) % 26);
      Value plain = ParseDoc(R"({"k":")" + text + R"(","n":1})");
      Value escaped = ParseDoc(R"({"k":")" + text + R"(\n","n":1})");
      EXPECT_EQ(plain.Get("k").AsString(), text);
      EXPECT_EQ(escaped.Get("k").AsString(), text + "\n");
    }
  }
}

TEST(Document, LongKeysOnceTheKeptKeysAreFull) {
  // Far more distinct long keys than the kept keys have room for: the later
  // ones are copied as before, and every key reads back whole.
  for (int batch = 0; batch < 40; ++batch) {
    std::string text = "{";
    for (int i = 0; i < 200; ++i) {
      if (i) text += ',';
      text += "\"a_rather_long_key_that_fills_the_table_" + std::to_string(batch) + "_" + std::to_string(i) +
              "\":" + std::to_string(i);
    }
    text += '}';
    Value doc = ParseDoc(text);
    ASSERT_EQ(doc.size(), 200u);
    std::vector<Key> keys;
    for (const Member& m : doc.Members()) keys.push_back(m.key);
    doc = Value();
    EXPECT_EQ(keys.front().view(), "a_rather_long_key_that_fills_the_table_" + std::to_string(batch) + "_0");
    Object made;
    for (const Key& k : keys) made.Set(k.view(), 1);
    EXPECT_EQ(made.size(), 200u);
    EXPECT_TRUE(made.Has("a_rather_long_key_that_fills_the_table_" + std::to_string(batch) + "_199"));
  }
}

// What a read gives: the encoded tree, or the error.
std::string Outcome(std::string_view text) {
  auto v = DecodeFirst(text);
  return v ? Text(*v) : "error: " + v.error().message();
}

// What a thread that has read nothing before reads from |text|.
std::string ColdRead(std::string_view text) {
  std::string out;
  std::thread([&] { out = Outcome(text); }).join();
  return out;
}

// What a thread that read |learn| a few times reads from |text|; with
// |again| it reads |text| once more, which must read alike.
std::string WarmRead(std::string_view learn, std::string_view text, bool again = false) {
  std::string out;
  std::thread([&] {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(DecodeFirst(learn).has_value());
    out = Outcome(text);
    if (again) {
      EXPECT_EQ(Outcome(text), out) << text;
    }
  }).join();
  return out;
}

TEST(Document, GuessedKeysReadAsAColdThreadReadsThem) {
  // After lines of one kind, a thread guesses each key from the keys before
  // it. Lines that keep to the guesses, leave them part way or look like
  // them without being them read as on a thread that guesses nothing.
  const std::string learn =
      R"({"type":"stream_event","session_id":"s1","k\"q":1,"event":{"type":"content_block_delta","index":0,)"
      R"("parent_tool_use_id":null}})";
  const std::string cases[] = {
      learn,
      R"({"type":"x","session_id":"s2","k\"q":2,"event":{"type":"y","index":1,"parent_tool_use_id":7}})",
      R"({"typ":"x","session_id":"s2"})",
      R"({"types":"x","session_id":"s2"})",
      R"({"typ\u0065":"x","session_i\u0064":"s2","k\"q":3})",
      R"({"type":"x","session_idx":"s2","event":{"type":"y"}})",
      R"({"type":"x","session_id" : "s2" , "k\"q" :4})",
      R"({"type":"x","session_id":"s2","k"q":1})",
      R"({"type":"x","session_id":"s2","k\"q":1,"event":{"type":"y","index":0,"parent_tool_use_i")",
      R"({"type":"x","session_id":"s2","k\"q":1,"event":{"type":"y","index":0,"parent_tool_use_id)",
      R"({"type":"x","session_id":"s2","k\"q":1,"event":{"type":"y","index":0,"parent_tool_use_id")",
      R"({"type":"x","session_id":"s2","k\"q":1,"event":{"type":"y","index":0,"parent_tool_use_id"})",
      R"({"type)",
      R"({"type")",
      "{\"t\xFFpe\":1,\"type\":2}",
      R"({"":1,"type":{"":2,"session_id":3}})",
  };
  for (const std::string& text : cases) EXPECT_EQ(WarmRead(learn, text), ColdRead(text)) << text;
}


// An object of |n| keys of its own (inline ones), numbered from |from|.
std::string ObjectOfOwnKeys(int from, int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += "\"k" + std::to_string(from + i) + "\":" + std::to_string(i);
  }
  return out + "}";
}

TEST(Document, ExpectedShapesReadAsAColdThreadReadsThem) {
  // After lines of one kind, an object expects the keys of the shape the
  // object in its place had, one by one. Objects that keep to it, leave it
  // part way, end early or late, repeat or reorder its keys, spell them
  // with escapes, or outlive a change of the shape table while open read
  // as on a thread that expects nothing.
  const std::string learn =
      R"({"type":"stream_event","session_id":"s1","uuid":"u1","event":{"type":"content_block_delta",)"
      R"("index":0,"delta":{"type":"text_delta","text":"x"}},"list":[]})";
  std::string churn;  // objects of many shapes of the root's size
  for (int i = 0; i < 300; ++i) churn += (i ? "," : "") + ObjectOfOwnKeys(i * 5, 5);
  const std::string cases[] = {
      learn,
      R"({"type":"a","session_id":"b","uuid":"c","event":{"type":"d","index":1,"delta":{"type":"e","text":"f"}},"list":[1]})",
      // Leaves the shape at each place, from the first key to the last.
      R"({"typo":"a","session_id":"b","uuid":"c","event":{},"list":[]})",
      R"({"type":"a","session_idx":"b","uuid":"c","event":{},"list":[]})",
      R"({"type":"a","session_id":"b","uuid":"c","event":{},"lists":[]})",
      R"({"type":"a","session_id":"b","uuid":"c","event":{"type":"d","index":1,"delta":{"text":"f","type":"e"}},"list":[]})",
      // Ends early, goes on past the shape, repeats a key.
      R"({"type":"a","session_id":"b","uuid":"c","event":{"type":"d"}})",
      R"({"type":"a","session_id":"b","uuid":"c","event":{"type":"d","index":1,"delta":{}},"list":[],"more":1})",
      R"({"type":"a","session_id":"b","uuid":"c","event":{"type":"d","index":1,"index":2,"delta":{}},"list":[]})",
      R"({"type":"a","session_id":"b","uuid":"c","event":{},"list":[],"type":"z"})",
      R"({"type":"a","type":"b","uuid":"c","event":{},"list":[]})",
      // The same keys in another order; escaped spellings of them.
      R"({"session_id":"b","type":"a","uuid":"c","event":{},"list":[]})",
      R"({"type":"a","session_id":"b","uuid":"c","event":{"type":"d","index":1,"delta":{}},"list":[]})",
      R"({"type" : "a" , "session_id":"b","uuid":"c","event":{ "type":"d","index":1,"delta":{}},"list":[]})",
      // Nested in itself, and nested objects of many other shapes that
      // change the shape table while the outer objects are open.
      R"({"type":"a","session_id":"b","uuid":"c","event":{"type":"d","index":1,"delta":)" + learn + R"(},"list":[]})",
      R"({"type":"a","session_id":"b","uuid":"c","event":{},"list":[)" + churn + "]}",
      R"({"type":"a","session_id":"b","uuid":"c","event":{"type":"d","index":1,"delta":[)" + churn +
          R"(]},"list":[]})",
      R"({"type":"a","session_id":"b","uuid":"c","event":{},"list":[)" + churn + R"(],"more":[)" + churn + "]}",
      // Short keys that look like the expected one up to its quote or
      // colon, or end the input there.
      R"({"type"x"a"})",
      R"({"type""a"})",
      R"({"typ":"a","type":"b"})",
      R"({"":"a","type":"b"})",
      R"({"type":)",
      R"({"type")",
      R"({"type":"a","session_id":"b","uu)",
      R"({"type":"a","session_id":"b","uuid")",
      R"({"type":"a","session_id":"b","uuid":)",
  };
  // Each case is read twice: the second time with the table as it left it.
  for (const std::string& text : cases) EXPECT_EQ(WarmRead(learn, text, true), ColdRead(text)) << text;
}

TEST(Document, ObjectsOfLearntShapesReadAsWritten) {
  // A thread learns the order of objects whose keys come in one order line
  // after line; objects that keep to a learnt shape, differ from it part way
  // or have keys it cannot learn read as their text says.
  const std::string learn[] = {
      R"({"type":"a","session_id":"s","uuid":"u","event":{"type":"t","index":0,"delta":{"type":"d","text":"x"}}})",
      R"({"zeta":1,"alpha":2,"mid":3,"beta":4})",
      R"({"b":1,"a":2,"b":3})",
  };
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {learn[0], R"({"event":{"delta":{"text":"x","type":"d"},"index":0,"type":"t"},"session_id":"s","type":"a","uuid":"u"})"},
      {R"({"zeta":5,"alpha":6,"mid":7,"beta":8})", R"({"alpha":6,"beta":8,"mid":7,"zeta":5})"},
      // Same first and last keys, others between: another shape.
      {R"({"zeta":1,"beta":2,"mid":3,"beta":4})", R"({"beta":4,"mid":3,"zeta":1})"},
      {R"({"zeta":1,"alpha":2,"gamma":3,"beta":4})", R"({"alpha":2,"beta":4,"gamma":3,"zeta":1})"},
      {R"({"zeta":1,"beta":4})", R"({"beta":4,"zeta":1})"},
      {R"({"zeta":1,"alpha":2,"mid":3,"mid":9,"beta":4})", R"({"alpha":2,"beta":4,"mid":9,"zeta":1})"},
      // Duplicates: the last wins, its whole subtree with it.
      {R"({"b":{"x":[1,2]},"a":2,"b":[3]})", R"({"a":2,"b":[3]})"},
      {R"({"b":1,"a":2,"b":{"c":"a long text that is not inline"}})",
       R"({"a":2,"b":{"c":"a long text that is not inline"}})"},
      // Escaped and long keys: words not known, or kept keys.
      {R"({"zet\u0061":1,"alpha":2,"mid":3,"beta":4})", R"({"alpha":2,"beta":4,"mid":3,"zeta":1})"},
      {R"({"a_key_longer_than_inline":1,"another_long_key_here":2,"a":3})",
       R"({"a":3,"a_key_longer_than_inline":1,"another_long_key_here":2})"},
      {R"({"a_key_longer_than_inline":1,"another_long_key_here":2,"a":3})",
       R"({"a":3,"a_key_longer_than_inline":1,"another_long_key_here":2})"},
      {R"({"q":1,"p":2,"o":3,"n":4,"m":5,"l":6,"k":7,"j":8,"i":9,"h":10,"g":11,"f":12,"e":13,"d":14,"c":15,"b":16,"a":17})",
       R"({"a":17,"b":16,"c":15,"d":14,"e":13,"f":12,"g":11,"h":10,"i":9,"j":8,"k":7,"l":6,"m":5,"n":4,"o":3,"p":2,"q":1})"},
      {R"({"only":1})", R"({"only":1})"},
      {R"({"b":[{"b":[{"b":[],"a":1}],"a":2}],"a":3})", R"({"a":3,"b":[{"a":2,"b":[{"a":1,"b":[]}]}]})"},
  };
  std::thread([&] {
    for (int round = 0; round < 2; ++round) {
      for (const std::string& line : learn) ASSERT_TRUE(DecodeFirst(line).has_value());
      for (const Case& c : cases) {
        auto v = DecodeStrict(c.in);
        ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message();
        EXPECT_EQ(Text(*v), c.out) << c.in;
        for (const Member& m : v->Members()) EXPECT_EQ(&v->Get(m.key.view()), &m.value) << c.in;
      }
    }
  }).join();
}

TEST(Document, EscapedTextsReadAlikeInSmallAndLargeDocuments) {
  // A small document decodes escaped texts in its own block, a large one
  // apart: texts of every length around the decoder's sixteen-byte steps,
  // with escapes, multi-byte and invalid bytes at each place, read the same.
  const std::string pieces[] = {"\\n", "\\\"", "\\u00e9", "\\ud83d\\ude00", "\xC3\xA9", "\xE6\x97\xA5", "\xFF", "\\/"};
  const std::string decoded[] = {"\n", "\"", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xC3\xA9", "\xE6\x97\xA5", "\xEF\xBF\xBD", "/"};
  std::string padding(20000, 'p');
  for (size_t len = 0; len < 40; ++len) {
    for (size_t k = 0; k < std::size(pieces); ++k) {
      const std::string plain(len, 'x');
      const std::string raw = plain + pieces[k] + plain.substr(0, len / 2) + pieces[(k + 1) % std::size(pieces)];
      const std::string want = plain + decoded[k] + plain.substr(0, len / 2) + decoded[(k + 1) % std::size(pieces)];
      const std::string small = R"({"t":")" + raw + "\"}";
      const std::string tail = "\"" + raw + "\"";  // the text ends the input
      const std::string large = R"({"pad":")" + padding + R"(","t":")" + raw + "\"}";
      Value a = ParseDoc(small);
      Value b = ParseDoc(large);
      Value c = ParseDoc(tail);
      EXPECT_EQ(a.Get("t").AsString(), want) << raw;
      EXPECT_EQ(b.Get("t").AsString(), want) << raw;
      EXPECT_EQ(c.AsString(), want) << raw;
    }
  }
}

TEST(Document, TextsCutOffAtEveryPlaceNearTheEnd) {
  // The last bytes of the input are scanned as the sixteen that end it: a
  // text cut off anywhere there, after plain, escaped, multi-byte or invalid
  // bytes, in inputs shorter and longer than sixteen bytes, ends the input.
  const std::string pieces[] = {"x", "\\n", "\xC3\xA9", "\xFF", "\\u00e9"};
  const std::string decoded[] = {"x", "\n", "\xC3\xA9", "\xEF\xBF\xBD", "\xC3\xA9"};
  for (size_t pad = 0; pad < 24; ++pad) {
    for (size_t k = 0; k < std::size(pieces); ++k) {
      const std::string& piece = pieces[k];
      for (size_t after = 0; after < 20; ++after) {
        const std::string text = std::string(pad, ' ') + R"({"t":")" + piece + std::string(after, 'y');
        auto v = DecodeFirst(text);
        ASSERT_FALSE(v.has_value()) << text;
        EXPECT_EQ(v.error().message(), "jsonvalue: unexpected end of JSON input (offset " +
                                           std::to_string(text.size()) + ")")
            << text;
        const std::string closed = text + R"("})";
        auto w = DecodeFirst(closed);
        ASSERT_TRUE(w.has_value()) << closed << ": " << w.error().message();
        EXPECT_EQ(w->Get("t").AsString(), decoded[k] + std::string(after, 'y')) << closed;
      }
    }
  }
}

}  // namespace
}  // namespace quarn::jsonvalue
