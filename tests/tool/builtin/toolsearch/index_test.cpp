/*
 * Checks the search over tool definitions, from splitting text into words up to ranked results.
 * Definitions are filtered into a searchable catalogue, which NewIndex turns into an index with a
 * snapshot of scored documents. A query is tried as a selection, an exact name or alias, or a name
 * prefix, and otherwise as keywords, where only deferred tools can match. The lower layers
 * (tokenizer, query parser, schema text and snapshot) are tested by themselves so that a wrong
 * ranking can be traced to its cause. The fingerprint tests fix which changes to the definitions
 * must be noticed.
 */
#include "tool/builtin/toolsearch/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "support/json.h"
#include "tool/builtin/toolsearch/internal.h"

namespace quarn::toolsearch {
namespace {

using testing::Obj;
using Strings = std::vector<std::string>;

// Tools are deferred unless a test says otherwise, since only deferred ones can be found by
// keywords.
Definition tool(std::string name, std::string description = "", bool deferred = true) {
  Definition d;
  d.Name = std::move(name);
  d.Description = std::move(description);
  d.Deferred = deferred;
  return d;
}

// The deferred flag is left false on purpose: an MCP tool is deferred because it is one, unless
// its alwaysLoad annotation is set.
Definition mcpTool(std::string name, std::string description, std::string server) {
  Definition d = tool(std::move(name), std::move(description), false);
  d.IsMCP = true;
  d.Source = std::move(server);
  return d;
}

Strings names(const std::vector<Definition>& found) {
  Strings out;
  for (const Definition& d : found) out.push_back(d.Name);
  return out;
}

TEST(ToolSearchTokenizeTest, WordsSplitAtCaseChangesAndSeparators) {
  // A run of capitals ends before the last one when a small letter follows, so "HTTPServer" gives
  // "http" and "server". A digit does not start a new word, hence "v2beta". A CJK run yields its
  // single characters, then pairs, then triples: three characters make 3 + 2 + 1 = 6 tokens.
  // Repeated words are kept.
  struct Case {
    const char* text;
    Strings tokens;
  } cases[] = {
      {"parseJSONValue", {"parse", "json", "value"}},
      {"mcp__slack__send", {"mcp", "slack", "send"}},
      {"v2Beta", {"v2beta"}},
      {"HTTPServer", {"http", "server"}},
      {"readFile read-file", {"read", "file", "read", "file"}},
      {"ÉCOLE Straße", {"école", "straße"}},
      {"  ", {}},
      {"a\xff" "b", {"a", "b"}},  // an invalid byte reads as U+FFFD, a separator
      {"\xe4\xb8\x80\xe4\xba\x8c\xe4\xb8\x89", {"一", "二", "三", "一二", "二三", "一二三"}},
      {"\xe6\x97\xa5\xe6\x9c\xac", {"日", "本", "日本"}},
      {"abc\xe3\x81\x82\xe3\x81\x84x", {"abc", "あ", "い", "あい", "x"}},
      {"\xea\xb0\x80\xeb\x82\x98", {"가", "나", "가나"}},
      {"\xc4\xb0stanbul", {"i\xcc\x87stanbul"}},  // the full lower-case mapping of U+0130
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

TEST(ToolSearchTokenizeTest, TheFourScriptsAreCJKAndNothingElse) {
  // Membership goes by script, not by block. U+3005 counts as Han although it sits among
  // punctuation, while U+30FB lies in the Katakana block and is refused below.
  for (char32_t c : {U'\u4e00', U'\u3042', U'\u30a2', U'\uac00', U'\U00020000', U'\u3005'}) {
    EXPECT_TRUE(isCJK(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'a', U'\u00e9', U'\u3001', U'\u30fb', U'\u0e01', U'\uff01', U'\U0001f600'}) {
    EXPECT_FALSE(isCJK(c)) << static_cast<uint32_t>(c);
  }
}

TEST(ToolSearchQueryTest, RequiredTermsAndSelections) {
  // Both lists drop repeats: "sendMessage" adds only "message", because "send" is already there. A
  // plus sign with no word after it adds nothing.
  QueryTerms t = parseQueryTerms("+slack send +slack + sendMessage");
  EXPECT_EQ(t.Scoring, (Strings{"slack", "send", "message"}));
  EXPECT_EQ(t.Required, (Strings{"slack"}));
  EXPECT_TRUE(parseQueryTerms("+").Scoring.empty());
  EXPECT_TRUE(parseQueryTerms(" -- // ").Scoring.empty());

  struct Case {
    const char* query;
    // No value means that the query is not a selection at all; an empty list means that it is one
    // but names nothing. Only the first colon separates, so "b:c" survives as a name.
    std::optional<Strings> selection;
  } cases[] = {
      {"SELECT: Read , , Edit", Strings{"Read", "Edit"}},
      {"select:", Strings{}},
      {" Select :a,b:c", Strings{"a", "b:c"}},
      {"selection:a", std::nullopt},
      {"Read", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseToolSelection(c.query), c.selection) << c.query;
}

TEST(ToolSearchSchemaTextTest, KeysInByteOrderThenWhatTheirValuesHold) {
  jsonvalue::Object schema = Obj(
      R"({"type":"object","properties":{"zeta":{"type":"string","enum":["on","off"]},"Alpha":{"type":"number","default":3}},"required":["zeta"]})");
  // Capitals sort before small letters in byte order, so "Alpha" precedes "zeta". Keys are always
  // written, but of the values only strings are: "default" appears while its number 3 does not.
  EXPECT_EQ(schemaSearchText(schema),
            "properties Alpha default type number zeta enum on off type string required zeta type object");
  EXPECT_EQ(schemaSearchText(jsonvalue::Object()), "");
  EXPECT_EQ(schemaSearchText(jsonvalue::Object::New()), "");
}

TEST(ToolSearchSchemaTextTest, ADeepOrHugeSchemaIsWalkedWithoutRecursionAndCut) {
  // Built in code, past the reader's depth limit: a recursive walk would
  // exhaust the stack.
  jsonvalue::Object deep = Obj(R"({"type":"string"})");
  // Each turn wraps the schema so far in one more object, for 30000 levels in all.
  for (int i = 0; i < 30000; ++i) deep = jsonvalue::Object{{"items", deep}};
  std::string text = schemaSearchText(deep);
  EXPECT_LE(text.size(), kMaxSchemaSearchTextBytes);
  EXPECT_TRUE(text.starts_with("items items"));

  jsonvalue::List many = jsonvalue::List::New();
  // 20000 values of 8 bytes come to 160000 bytes even before separators. The three-byte character
  // at the front of each one gives a careless cut something to split.
  for (int i = 0; i < 20000; ++i) many.Append("\xe6\x97\xa5value");  // 8 bytes each
  text = schemaSearchText(jsonvalue::Object{{"enum", many}});
  EXPECT_LE(text.size(), kMaxSchemaSearchTextBytes);
  // The text must also come close to the limit, so cutting may cost about one value but not a
  // large part of the schema.
  EXPECT_GT(text.size(), kMaxSchemaSearchTextBytes - 16);
  EXPECT_TRUE(platform::ValidUTF8(text)) << "cut inside a character";
}

TEST(ToolSearchIndexTest, SearchableToolsAndTheDeferredRule) {
  Definition hidden = tool("Hidden");
  hidden.Hidden = true;
  Definition always = mcpTool("mcp__db__query", "run a query", "db");
  // The annotation also counts when it is the text "Yes", not just the boolean true.
  always.Annotations = Obj(R"({"diredizar/alwaysLoad":"Yes"})");
  Definition flagged = tool("Flagged", "", false);
  flagged.Annotations = Obj(R"({"diredizar/alwaysLoad":true})");
  // The list mixes entries that must vanish (an empty name, a hidden tool, the search tool itself)
  // with two that are both called "Read" once blanks are trimmed.
  std::vector<Definition> entries = {tool("  Read ", "read a file", false), tool(""), hidden, tool("ToolSearch"),
                                     tool("Read", "a second read"), mcpTool("mcp__slack__send", "send", "slack"),
                                     always, flagged};
  EXPECT_EQ(names(SearchableTools(entries)), (Strings{"Read", "mcp__slack__send", "mcp__db__query", "Flagged"}));
  // Of two tools with the same name the first one wins, so the description is not "a second read".
  EXPECT_EQ(SearchableTools(entries)[0].Description, "read a file");

  auto index = NewIndex(entries);
  EXPECT_EQ(index->AllSnapshot().Len(), 4u);
  EXPECT_EQ(index->DeferredCount(), 1u);  // only the MCP tool without alwaysLoad
  EXPECT_FALSE(IsDeferredTool(always));
  EXPECT_TRUE(IsDeferredTool(mcpTool("mcp__a__b", "", "a")));
  // The search tool is not deferred even with its flag set; it could hardly be the way to find
  // itself.
  EXPECT_FALSE(IsDeferredTool(tool("ToolSearch")));
  for (const char* query : {"Hidden", "ToolSearch", ""}) EXPECT_TRUE(index->Search(query, 5).empty()) << query;
}

TEST(ToolSearchIndexTest, ExactNamesAliasesAndSelections) {
  Definition read = tool("Read", "Read a file from disk");
  read.Aliases = {"cat", "view"};
  Definition notes = tool("Notes", "keep notes");
  notes.Aliases = {"cat", "memo"};
  Definition edit = tool("Edit", "edit a file", false);
  edit.Aliases = {"change"};
  auto index = NewIndex({read, edit, tool("View", "show an image"), notes,
                         mcpTool("mcp__slack__send_message", "Send a message to a channel", "slack")});

  // Exact names, aliases and selections ignore the limit, which is why "change" finds Edit at 0.
  // Prefix matches obey it: "MCP__SLACK__send" gets nothing at 0, and "mcp__" at -1 loses its
  // single match. "+edit file" is a keyword query, so Edit, which is not deferred, can't answer
  // it.
  struct Case {
    const char* query;
    int64_t limit;
    Strings want;
  } cases[] = {
      {" read ", 5, {"Read"}},
      // The first owner of an alias keeps it; a later tool's own name wins
      // over an earlier alias.
      {"cat", 5, {"Read"}},
      {"view", 5, {"View"}},
      {"MEMO", 5, {"Notes"}},
      // A tool that is not deferred is found by its exact name or alias only.
      {"edit", 5, {"Edit"}},
      {"change", 0, {"Edit"}},
      {"+edit file", 5, {}},
      {"SELECT: Read , , Edit", 5, {"Read", "Edit"}},
      {"select:Read,read,Nope,Edit,Read", 1, {"Read", "Edit"}},  // repeats once, the limit does not apply
      {"select:", 5, {}},
      {"mcp__slack", 5, {"mcp__slack__send_message"}},
      {"MCP__SLACK__send", 0, {}},
      {"mcp__", -1, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(names(index->Search(c.query, c.limit)), c.want) << c.query;
}

TEST(ToolSearchIndexTest, KeywordSearchRanksTheDeferredTools) {
  Definition sendHinted = mcpTool("mcp__slack__post", "Post text to a channel", "slack");
  // Neither the name nor the description of this tool contains "send", so it can match that word
  // only through its hint.
  sendHinted.Annotations = Obj(R"({"quarn/searchHint":"send chat message"})");
  auto index = NewIndex({
      tool("Grep", "search file contents with send", false),
      mcpTool("mcp__slack__send_message", "Send a message to a Slack channel", "slack"),
      sendHinted,
      mcpTool("mcp__mail__send", "Send an email", "mail"),
      mcpTool("mcp__github__create_issue", "Create an issue", "github"),
  });
  // The non-deferred Grep never comes from keyword search.
  Strings ranked = names(index->Search("send", 10));
  EXPECT_EQ(ranked.front(), "mcp__mail__send") << testing::Json(jsonvalue::Value::StringListOf(ranked));
  // The three matches are the two tools with "send" in their names and the hinted one; the issue
  // tool has no such word.
  EXPECT_EQ(ranked.size(), 3u);
  EXPECT_EQ(std::count(ranked.begin(), ranked.end(), "Grep"), 0);

  // A required term keeps only tools that have it.
  EXPECT_EQ(names(index->Search("+slack send", 10)), (Strings{"mcp__slack__send_message", "mcp__slack__post"}));
  EXPECT_TRUE(index->Search("+", 10).empty());
  // A required term that no tool has empties the result, even though "send" would match three
  // tools.
  EXPECT_TRUE(index->Search("+nothing send", 10).empty());
  // The limit rule: 0 keeps nothing, -1 drops the lowest-ranked match.
  EXPECT_TRUE(index->Search("send", 0).empty());
  Strings allButLast = names(index->Search("send", -1));
  // A negative limit counts from the end: with three matches, -1 keeps two and -3 keeps none.
  EXPECT_EQ(allButLast, Strings(ranked.begin(), ranked.end() - 1));
  EXPECT_TRUE(index->Search("send", -3).empty());
}

TEST(ToolSearchSnapshotTest, ScoresBonusesAndTies) {
  // Seven documents go in and five stay: the blank name is dropped, and "beta" equals the earlier
  // "Beta" once normalised.
  Snapshot s = NewSnapshot({
      Document{.Description = "alpha", .Name = "Beta"},
      Document{.Description = "alpha", .Name = "Alpha2"},
      Document{.Description = "gamma", .Name = "alphabet"},
      Document{.Description = "same words", .Name = "zz"},
      Document{.Description = "same words", .Name = "yy"},
      Document{.Name = "  "},
      Document{.Name = "beta"},  // same normalized name as an earlier one
  });
  EXPECT_EQ(s.Len(), 5u);
  // Only the descriptions of Beta and Alpha2 hold this word. The names "Alpha2" and "alphabet" are
  // single tokens of their own.
  EXPECT_EQ(s.DocumentFrequency("alpha"), 2);
  EXPECT_EQ(s.DocumentFrequency("same"), 2);

  // BM25 by the constants: one term, tf 1.5 in a document of length 6.5.
  std::vector<Match> m = s.Search("gamma", 5);
  ASSERT_EQ(m.size(), 1u);
  const double avg = s.AverageLength();
  // With 5 documents and the word in 1 of them this is ln(1 + 4.5 / 1.5) = ln 4, about 1.386.
  const double idf = std::log(1 + (5 - 1 + 0.5) / (1 + 0.5));
  // The length is weighted: the name's one word adds 5 and the description's one word adds 1.5.
  const double dl = 5 + 1.5;
  // The usual BM25 form with k1 = 1.2, which makes 2.2 as k1 + 1, and b = 0.75, which leaves 0.25
  // as 1 - b.
  EXPECT_NEAR(m[0].Score, idf * 1.5 * 2.2 / (1.5 + 1.2 * (0.25 + 0.75 * dl / avg)), 1e-12);

  // The whole query equal to a name earns 1000, contained in one 40, even
  // when no term scores there.
  m = s.Search("alphabet", 5);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[0].Document.Name, "alphabet");
  // The score is above 1000, not equal to it, because the word also scores as a term in the name.
  EXPECT_GT(m[0].Score, 1000);
  m = s.Search("lphab", 5);
  ASSERT_EQ(m.size(), 1u);
  // "lphab" is no token of any document, so the containment bonus is the entire score.
  EXPECT_DOUBLE_EQ(m[0].Score, 40);

  // Equal scores come in ascending name order.
  m = s.Search("words", 5);
  ASSERT_EQ(m.size(), 2u);
  // The zz document was added first, so yy in front shows that ties go by name and not by
  // insertion.
  EXPECT_EQ(m[0].Document.Name, "yy");
  EXPECT_EQ(m[1].Document.Name, "zz");

  // Letter case is ignored, so "AL" reaches both Alpha2 and alphabet.
  EXPECT_EQ(s.Prefix("AL", 5).size(), 2u);
  // A blank prefix matches nothing, where plain prefix logic would match every name.
  EXPECT_TRUE(s.Prefix(" ", 5).empty());
  EXPECT_TRUE(s.Search("   ", 5).empty());
  EXPECT_TRUE(NewSnapshot({}).Search("x", 5).empty());
}

TEST(ToolSearchSnapshotTest, ReturnedDocumentsAreCopies) {
  Document d{.Aliases = {"a"}, .InputSchema = Obj(R"({"type":"object"})"), .Name = "Tool"};
  Snapshot s = NewSnapshot({d});
  std::optional<Document> found = s.Lookup("tool");
  ASSERT_TRUE(found);
  // The found document is changed both inside its schema and in its alias list. If either were
  // shared with the snapshot, a caller could alter later searches.
  found->InputSchema.Set("type", "string");
  found->Aliases.push_back("b");
  EXPECT_EQ(testing::Json(s.Lookup("TOOL")->InputSchema), R"({"type":"object"})");
  EXPECT_EQ(s.Lookup("a")->Aliases, Strings{"a"});
}

TEST(ToolSearchFingerprintTest, EqualInputsGiveEqualFingerprintsAndEveryReadFieldCounts) {
  // Each call builds new definitions, so one change below can't carry over into the next.
  auto entries = [] {
    Definition a = mcpTool("mcp__x__y", "does y", "x");
    a.InputSchema = Obj(R"({"type":"object","properties":{"q":{"type":"string"}}})");
    a.Aliases = {"y"};
    a.Annotations = Obj(R"({"searchHint":"why"})");
    return std::vector<Definition>{a, tool("Read", "read", false)};
  };
  const std::string base = CatalogFingerprint(entries());
  // The fingerprint is 64 lower-case hex digits, which is 256 bits.
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(CatalogFingerprint(entries()), base);
  EXPECT_EQ(NewIndex(entries())->Fingerprint(), NewIndex(entries())->Fingerprint());

  // Each entry makes one change that must give a different fingerprint. The deferred flag and
  // alwaysLoad count because they decide what keyword search can return, and the final swap shows
  // that order counts too.
  std::vector<std::function<void(std::vector<Definition>&)>> changes = {
      [](auto& e) { e[0].Description = "does z"; },
      [](auto& e) { e[0].Aliases.clear(); },
      [](auto& e) { e[0].Annotations = Obj(R"({"searchHint":"how"})"); },
      [](auto& e) { e[0].InputSchema = Obj(R"({"type":"object"})"); },
      [](auto& e) { e[0].Source = "z"; },
      [](auto& e) { e[1].Deferred = true; },
      [](auto& e) { e[0].Annotations = Obj(R"({"searchHint":"why","diredizar/alwaysLoad":true})"); },
      [](auto& e) { std::swap(e[0], e[1]); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    auto changed = entries();
    changes[i](changed);
    // The index of the change is printed on failure, since the functions have no names.
    EXPECT_NE(CatalogFingerprint(changed), base) << i;
  }
  // Hidden entries and later repeats of a name are not indexed, so they do
  // not count.
  auto more = entries();
  Definition hidden = tool("Secret");
  hidden.Hidden = true;
  more.push_back(hidden);
  more.push_back(tool("Read", "another"));
  EXPECT_EQ(CatalogFingerprint(more), base);
}

}  // namespace
}  // namespace quarn::toolsearch
