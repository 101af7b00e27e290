/*
 * Turns tool definitions into two searchable snapshots, one of all tools and one of the deferred
 * ones, and answers queries from them. NewIndex filters and copies the entries, and NewSnapshot
 * turns each into weighted term counts, lowered search text and lookup keys. Index::Search then
 * tries an exact lookup, a "select:" list, an "mcp__" prefix and finally BM25 ranking, and maps
 * the documents found back to full definitions by name. The position tables hold indexes into the
 * vectors built beside them, so both have to be filled in step. After construction the query
 * methods only read.
 */
#include "tool/builtin/toolsearch/index.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/clone.h"
#include "tool/builtin/toolsearch/internal.h"

namespace quarn::toolsearch {

namespace {

// Field weights add up per term: a word found once in the name and once in the description gets a
// frequency of 5.0 + 1.5 = 6.5.
constexpr double kWeightName = 5.0;
constexpr double kWeightAlias = 4.5;
constexpr double kWeightSource = 3.0;
constexpr double kWeightSearchHint = 2.5;
constexpr double kWeightDescription = 1.5;
constexpr double kWeightSchema = 1.0;
// K1 limits how much repeated occurrences can add, and B sets how strongly a long document is
// marked down.
constexpr double kBM25K1 = 1.2;
constexpr double kBM25B = 0.75;
// The bonuses are meant to outweigh term scores. With 100 documents, a term found in one of them
// has an idf of about 4.2 and adds less than 4.2 * 2.2, or about 9.3, so a contained name is worth
// more than four such terms.
constexpr double kExactNameBonus = 1000;
constexpr double kContainedNameBonus = 40;
constexpr double kScoreTolerance = 1e-9;

// Each occurrence that tokenize returns adds the weight again. The token is moved only when it
// becomes a new key.
void addTokens(HashMap<double>& frequency, std::string_view text, double weight) {
  for (std::string& token : tokenize(text)) {
    auto it = frequency.find(token);
    if (it == frequency.end()) {
      frequency.emplace(std::move(token), weight);
    } else {
      it->second += weight;
    }
  }
}

// Takes the document by value because it ends up inside the result.
IndexedDocument indexDocument(Document document, size_t position) {
  IndexedDocument out;
  out.Index = position;
  out.NormalizedName = normalizeLookup(document.Name);
  addTokens(out.TermFrequency, document.Name, kWeightName);
  for (const std::string& alias : document.Aliases) addTokens(out.TermFrequency, alias, kWeightAlias);
  addTokens(out.TermFrequency, document.Source, kWeightSource);
  addTokens(out.TermFrequency, document.SearchHint, kWeightSearchHint);
  addTokens(out.TermFrequency, document.Description, kWeightDescription);
  const std::string schemaText = schemaSearchText(document.InputSchema);
  addTokens(out.TermFrequency, schemaText, kWeightSchema);
  // The length is a sum of weights, not a word count, so it is on the same scale as the
  // frequencies that score compares it with.
  for (const auto& [term, frequency] : out.TermFrequency) out.Length += frequency;

  // The text for substring checks. Spaces between the parts stop a match from running across two
  // fields: a source "ab" followed by a hint "cd" does not contain "bc".
  std::string joined = document.Name;
  std::string aliases;
  for (const std::string& alias : document.Aliases) {
    if (!aliases.empty()) aliases.push_back(' ');
    aliases += alias;
  }
  const std::string* parts[] = {&aliases, &document.Source, &document.SearchHint, &document.Description, &schemaText};
  for (const std::string* part : parts) {
    joined.push_back(' ');
    joined += *part;
  }
  out.SearchText = lowerFull(joined);
  // The move has to come last, since the parts array points into the document and the steps above
  // read it.
  out.Document = std::move(document);
  return out;
}

// Leaves out the deferred and MCP flags, which a Document does not carry. NewIndex covers deferral
// by hashing the deferred snapshot as well.
void writeFingerprintDocument(platform::SHA256Hasher& hasher, const Document& d) {
  jsonvalue::Object o = jsonvalue::Object::New();
  if (!d.Aliases.empty()) o.Set("aliases", jsonvalue::Value::StringListOf(d.Aliases));
  if (!d.Description.empty()) o.Set("description", d.Description);
  if (!d.InputSchema.empty()) o.Set("input_schema", d.InputSchema);
  o.Set("name", d.Name);
  if (!d.SearchHint.empty()) o.Set("search_hint", d.SearchHint);
  if (!d.Source.empty()) o.Set("source", d.Source);
  if (auto encoded = jsonvalue::Encode(jsonvalue::Value(o))) hasher.Update(*encoded);
  hasher.Update(std::string_view("\0", 1));
}

std::string hexDigest(platform::SHA256Hasher& hasher) {
  const auto digest = hasher.Final();
  return platform::HexEncode(std::span<const uint8_t>(digest));
}

// Every required term must be present, either as an indexed term or as a substring, so "book" is
// satisfied by "notebook". A substring hit earns no BM25 points, so such a document still needs
// another scoring term or a name bonus to be listed. An empty list accepts every document.
bool containsRequiredTerms(const IndexedDocument& doc, const std::vector<std::string>& required) {
  for (const std::string& term : required) {
    if (doc.TermFrequency.contains(term)) continue;
    if (doc.SearchText.find(term) == std::string::npos) return false;
  }
  return true;
}

std::vector<Document> documentsOf(const std::vector<Definition>& entries) {
  std::vector<Document> out;
  out.reserve(entries.size());
  for (const Definition& e : entries) {
    out.push_back(Document{.Aliases = e.Aliases,
                           .Description = e.Description,
                           .InputSchema = e.InputSchema,
                           .Name = e.Name,
                           .SearchHint = ToolSearchHint(e.Annotations),
                           .Source = e.Source});
  }
  return out;
}

// The schema's strings joined with single spaces, up to the cap.
class SchemaTextWriter {
 public:
  void Append(std::string_view text) {
    if (Full()) return;
    if (!first_) out_.push_back(' ');
    first_ = false;
    // Measured after the separating space was added. That space may have taken the last byte,
    // which leaves a room of 0.
    size_t room = kMaxSchemaSearchTextBytes - std::min(out_.size(), kMaxSchemaSearchTextBytes);
    if (room < text.size()) {
      // Cut before a character, never inside one.
      while (room > 0 && (static_cast<unsigned char>(text[room]) & 0xC0) == 0x80) --room;
      out_.append(text.substr(0, room));
      // Needed besides the size check: a cut that moved back can leave the text below the cap, and
      // later strings would otherwise be added after the gap.
      full_ = true;
      return;
    }
    out_.append(text);
  }
  bool Full() const { return full_ || out_.size() >= kMaxSchemaSearchTextBytes; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  bool first_ = true;
  bool full_ = false;
};

}  // namespace

// Builds the keys of the lookup table and also the names looked up in it. Both sides have to use
// the same form or exact matches are missed.
std::string normalizeLookup(std::string_view text) { return lowerFull(platform::TrimSpaceView(text)); }

std::string schemaSearchText(const jsonvalue::Object& schema) {
  if (schema.IsNull() || schema.empty()) return "";
  // Pending work, last first: a value to expand or a text to take. An
  // explicit stack, since a schema may nest as deep as its sender likes.
  struct PendingItem {
    const jsonvalue::Value* value = nullptr;
    std::string_view text;
  };
  std::vector<PendingItem> stack;
  // Pushes in reverse, the value before its key, so that popping gives document order:
  // {"a":"x","b":"y"} becomes "a x b y". The stack holds pointers and views into the schema, which
  // stays unchanged during the walk.
  auto pushObject = [&](std::span<const jsonvalue::Member> members) {
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      stack.push_back({.value = &it->value});
      stack.push_back({.text = std::string_view(it->key)});
    }
  };
  pushObject(schema.Members());
  SchemaTextWriter out;
  // Stops as soon as the cap is reached, so the rest of a large schema is not visited.
  while (!stack.empty() && !out.Full()) {
    PendingItem item = stack.back();
    stack.pop_back();
    if (item.value == nullptr) {
      out.Append(item.text);
      continue;
    }
    const jsonvalue::Value& v = *item.value;
    if (v.IsString()) {
      out.Append(v.AsString());
    } else if (v.IsObject()) {
      pushObject(v.AsObject().Members());
    } else if (v.IsList()) {
      const auto items = v.AsList().Items();
      for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back({.value = &*it});
    } else if (const std::vector<std::string>* strings = v.AsStringList()) {
      for (const std::string& s : *strings) out.Append(s);
    } else if (const std::vector<jsonvalue::Object>* objects = v.AsObjectList()) {
      for (auto it = objects->rbegin(); it != objects->rend(); ++it) pushObject(it->Members());
    } else if (const jsonvalue::StringMap* map = v.AsStringMap()) {
      for (const auto& [key, text] : *map) {
        out.Append(key);
        out.Append(text);
      }
    }
  }
  return out.Take();
}

// Splits on whitespace, then tokenizes each field. "+slack send" gives "slack" as required and
// both "slack" and "send" as scoring terms; repeats are dropped and first-seen order is kept.
QueryTerms parseQueryTerms(std::string_view query) {
  QueryTerms out;
  std::set<std::string, std::less<>> scoring;
  std::set<std::string, std::less<>> required;
  size_t i = 0;
  while (i < query.size()) {
    size_t size = 1;
    if (platform::IsSpace(platform::DecodeRune(query, i, &size))) {
      i += size;
      continue;
    }
    size_t end = i;
    while (end < query.size()) {
      size_t n = 1;
      if (platform::IsSpace(platform::DecodeRune(query, end, &n))) break;
      end += n;
    }
    std::string_view field = query.substr(i, end - i);
    i = end;
    // A lone "+" has nothing to require and is treated as an ordinary field.
    const bool isRequired = field.size() > 1 && field.front() == '+';
    if (isRequired) field.remove_prefix(1);
    for (std::string& token : tokenize(field)) {
      // The copy into Required has to come before the next line, which moves the token away.
      if (isRequired && required.insert(token).second) out.Required.push_back(token);
      if (scoring.insert(token).second) out.Scoring.push_back(std::move(token));
    }
  }
  return out;
}

// No value means that the query is not a selection, while an empty list means a selection that
// names nothing; for the latter Index::Search returns no tools instead of trying keywords.
// "Select: Read, ,Edit" gives "Read" and "Edit".
std::optional<std::vector<std::string>> parseToolSelection(std::string_view query) {
  const size_t colon = query.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!platform::EqualFold(platform::TrimSpaceView(query.substr(0, colon)), "select")) return std::nullopt;
  std::vector<std::string> names;
  std::string_view rest = query.substr(colon + 1);
  while (true) {
    const size_t comma = rest.find(',');
    std::string name = platform::TrimSpace(rest.substr(0, comma));
    if (!name.empty()) names.push_back(std::move(name));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

// ---------------------------------------------------------------------------
// Snapshot

Snapshot NewSnapshot(const std::vector<Document>& documents) {
  Snapshot s;
  platform::SHA256Hasher hasher;
  double total = 0;
  std::set<std::string, std::less<>> names;
  for (const Document& input : documents) {
    Document d = input;
    d.Name = platform::TrimSpace(d.Name);
    if (d.Name.empty()) continue;
    std::string key = normalizeLookup(d.Name);
    // The key ignores case, so of "Read" and "read" only the first is indexed.
    if (!names.insert(key).second) continue;
    // Taken before the push at the end of the loop, so it is the index this document will have.
    // Skipped documents leave no gaps.
    const size_t position = s.documents_.size();
    IndexedDocument indexed = indexDocument(std::move(d), position);
    // The name replaces an alias an earlier document left under the same
    // key; an alias goes to its first owner.
    s.lookup_.insert_or_assign(key, position);
    // An alias never replaces an existing key. If document 0 has the alias "read" and document 1
    // is named "Read", the key leads to 1; if document 1 merely has an alias equal to the name of
    // document 0, it still leads to 0.
    for (const std::string& alias : indexed.Document.Aliases) {
      std::string normalized = normalizeLookup(alias);
      if (!normalized.empty() && !s.lookup_.contains(normalized)) s.lookup_.emplace(std::move(normalized), position);
    }
    // Each term occurs once in the map, so this counts documents, however often a document repeats
    // the term.
    for (const auto& [term, frequency] : indexed.TermFrequency) ++s.documentFrequency_[term];
    writeFingerprintDocument(hasher, indexed.Document);
    total += indexed.Length;
    s.documents_.push_back(std::move(indexed));
  }
  s.averageLength_ = s.documents_.empty() ? 0 : total / static_cast<double>(s.documents_.size());
  s.fingerprint_ = hexDigest(hasher);
  return s;
}

int Snapshot::DocumentFrequency(std::string_view term) const {
  auto it = documentFrequency_.find(term);
  return it == documentFrequency_.end() ? 0 : it->second;
}

bool Snapshot::HasKey(std::string_view name) const { return lookup_.contains(normalizeLookup(name)); }

std::optional<Document> Snapshot::Lookup(std::string_view name) const {
  auto it = lookup_.find(normalizeLookup(name));
  if (it == lookup_.end() || it->second >= documents_.size()) return std::nullopt;
  return documents_[it->second].Document;
}

std::vector<Document> Snapshot::Prefix(std::string_view prefix, int64_t limit) const {
  const std::string p = normalizeLookup(prefix);
  std::vector<Document> out;
  // Every name starts with an empty prefix, so without this check a blank one would return the
  // whole snapshot.
  if (p.empty()) return out;
  for (const IndexedDocument& doc : documents_) {
    if (doc.NormalizedName.starts_with(p)) out.push_back(doc.Document);
  }
  ApplyLimit(out, limit);
  return out;
}

// Sums BM25 over the query terms the document has. With 10 documents, a term in one of them, a
// frequency of 5 and average length: idf = ln(1 + 9.5 / 1.5), about 1.99, times 5 * 2.2 / 6.2,
// about 1.77, gives roughly 3.5.
double Snapshot::score(const IndexedDocument& doc, const std::vector<std::string>& terms) const {
  const double dl = doc.Length;
  if (!(dl > 0)) return 0;
  const double avg = averageLength_ > 0 ? averageLength_ : 1;
  const auto n = static_cast<double>(documents_.size());
  double total = 0;
  for (const std::string& term : terms) {
    auto it = doc.TermFrequency.find(term);
    if (it == doc.TermFrequency.end() || !(it->second > 0)) continue;
    const double tf = it->second;
    const auto df = static_cast<double>(DocumentFrequency(term));
    // The added 1 keeps the logarithm above zero even for a term found in every document: with 10
    // of 10 it is ln(1 + 0.5 / 10.5), about 0.05.
    const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
    total += idf * tf * (kBM25K1 + 1) / (tf + kBM25K1 * (1 - kBM25B + kBM25B * dl / avg));
  }
  return total;
}

std::vector<Match> Snapshot::Search(std::string_view rawQuery, int64_t limit) const {
  std::vector<Match> out;
  const std::string_view query = platform::TrimSpaceView(rawQuery);
  if (query.empty() || documents_.empty()) return out;
  const QueryTerms terms = parseQueryTerms(query);
  if (terms.Scoring.empty()) return out;
  // The name bonuses compare the whole query, including any "+" signs, not its separate terms.
  const std::string q = normalizeLookup(query);

  struct ScoredDocument {
    const IndexedDocument* doc;
    double score;
  };
  // Holds pointers into documents_, so documents are copied only for the matches that survive the
  // limit.
  std::vector<ScoredDocument> kept;
  for (const IndexedDocument& doc : documents_) {
    if (!containsRequiredTerms(doc, terms.Required)) continue;
    double s = score(doc, terms.Scoring);
    if (doc.NormalizedName == q) {
      s += kExactNameBonus;
    } else if (doc.NormalizedName.find(q) != std::string::npos) {
      s += kContainedNameBonus;
    }
    // Drops documents that matched nothing. A name bonus alone is enough to keep one whose BM25
    // score is 0.
    if (s > 0) kept.push_back({&doc, s});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const ScoredDocument& a, const ScoredDocument& b) {
    // Scores within the tolerance count as a tie and are ordered by name, so rounding differences
    // do not decide the order.
    if (std::fabs(a.score - b.score) > kScoreTolerance) return a.score > b.score;
    return a.doc->Document.Name < b.doc->Document.Name;
  });
  ApplyLimit(kept, limit);
  out.reserve(kept.size());
  for (const ScoredDocument& s : kept) out.push_back(Match{.Document = s.doc->Document, .Score = s.score});
  return out;
}

// ---------------------------------------------------------------------------
// Index

std::shared_ptr<const Index> NewIndex(const std::vector<Definition>& entries) {
  auto index = std::make_shared<Index>();
  for (Definition& e : SearchableTools(entries)) {
    // Cloned so that later changes to the caller's annotations or schemas do not reach the
    // finished index.
    e.Annotations = jsonvalue::CloneMap(e.Annotations);
    e.InputSchema = jsonvalue::CloneMap(e.InputSchema);
    if (IsDeferredTool(e)) {
      // The position is recorded before the push, while size() is still the index of the new
      // element. The deferred list takes a copy because the entry is moved into all_ below.
      index->deferredByName_.emplace(e.Name, index->deferred_.size());
      index->deferred_.push_back(e);
    }
    index->allByName_.emplace(e.Name, index->all_.size());
    index->all_.push_back(std::move(e));
  }
  index->allSnapshot_ = NewSnapshot(documentsOf(index->all_));
  index->deferredSnapshot_ = NewSnapshot(documentsOf(index->deferred_));
  // The second fingerprint matters when only deferral changes: the full snapshot then hashes the
  // same and the deferred one does not.
  platform::SHA256Hasher hasher;
  hasher.Update(index->allSnapshot_.Fingerprint());
  hasher.Update(std::string_view("\0", 1));
  hasher.Update(index->deferredSnapshot_.Fingerprint());
  index->fingerprint_ = hexDigest(hasher);
  return index;
}

std::optional<Definition> Index::lookup(std::string_view name) const {
  // Deferred tools win any clash of keys: a deferred tool with the alias "read" is found ahead of
  // a loaded tool named "Read".
  if (deferredSnapshot_.HasKey(name)) {
    std::optional<Document> doc = deferredSnapshot_.Lookup(name);
    if (!doc) return std::nullopt;
    auto it = deferredByName_.find(doc->Name);
    if (it == deferredByName_.end()) return std::nullopt;
    return deferred_[it->second];
  }
  std::optional<Document> doc = allSnapshot_.Lookup(name);
  if (!doc) return std::nullopt;
  auto it = allByName_.find(doc->Name);
  if (it == allByName_.end()) return std::nullopt;
  return all_[it->second];
}

// Keeps the order of the documents, so the ranking survives the step back to definitions.
std::vector<Definition> Index::deferredEntries(const std::vector<Document>& documents) const {
  std::vector<Definition> out;
  out.reserve(documents.size());
  for (const Document& d : documents) {
    if (auto it = deferredByName_.find(d.Name); it != deferredByName_.end()) out.push_back(deferred_[it->second]);
  }
  return out;
}

std::vector<Definition> Index::Search(std::string_view query, int64_t limit) const {
  const std::string_view q = platform::TrimSpaceView(query);
  // The limit is not applied to an exact hit, so even a limit of 0 returns the tool. A blank query
  // finds nothing here, since blank names and aliases are never keys.
  if (std::optional<Definition> found = lookup(q)) return {std::move(*found)};
  if (std::optional<std::vector<std::string>> names = parseToolSelection(q)) {
    std::vector<Definition> out;
    std::set<std::string, std::less<>> seen;
    for (const std::string& name : *names) {
      std::optional<Definition> found = lookup(name);
      // Repeats are judged by the tool found, not by the text typed, so a name and its alias in
      // one list give one entry. Names that match nothing are passed over.
      if (found && seen.insert(found->Name).second) out.push_back(std::move(*found));
    }
    return out;
  }
  // The prefix rule is final: if no deferred name begins with the query, the result is empty and
  // no keyword search follows.
  if (lowerFull(q).starts_with("mcp__")) return deferredEntries(deferredSnapshot_.Prefix(q, limit));
  std::vector<Document> documents;
  for (Match& m : deferredSnapshot_.Search(q, limit)) documents.push_back(std::move(m.Document));
  return deferredEntries(documents);
}

}  // namespace quarn::toolsearch
