#pragma once

// A searchable index over the tool catalog of a session: exact names and
// aliases, "select:" lists, MCP name prefixes and BM25 keyword search over
// the deferred tools. Built in one pass, never changed afterwards, so any
// number of tasks may search one index at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "tool/builtin/toolsearch/definition.h"

namespace quarn::toolsearch {

// What is indexed of one tool.
struct Document {
  std::vector<std::string> Aliases;
  std::string Description;
  jsonvalue::Object InputSchema;
  std::string Name;
  std::string SearchHint;
  std::string Source;
};

struct Match {
  toolsearch::Document Document;
  double Score = 0;
};

// Transparent string hashing, so a lookup by string_view allocates nothing.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <typename T>
using HashMap = std::unordered_map<std::string, T, StringHash, std::equal_to<>>;

// One document with its index data.
struct IndexedDocument {
  toolsearch::Document Document;
  size_t Index = 0;      // its position in the snapshot
  double Length = 0;     // the sum of its weighted term frequencies
  std::string NormalizedName;
  std::string SearchText;
  HashMap<double> TermFrequency;  // its terms, each with its weighted frequency
};

// One immutable corpus of documents.
class Snapshot {
 public:
  size_t Len() const { return documents_.size(); }
  const std::string& Fingerprint() const { return fingerprint_; }
  // A copy of the document whose normalized name or alias is |name|.
  std::optional<Document> Lookup(std::string_view name) const;
  // Whether |name|, normalized, is a key of the lookup table.
  bool HasKey(std::string_view name) const;
  // The documents whose normalized name begins with |prefix|, normalized, in
  // snapshot order and cut by the limit rule.
  std::vector<Document> Prefix(std::string_view prefix, int64_t limit) const;
  // Ranked keyword matches, cut by the limit rule.
  std::vector<Match> Search(std::string_view query, int64_t limit) const;

  double AverageLength() const { return averageLength_; }
  int DocumentFrequency(std::string_view term) const;
  const std::vector<IndexedDocument>& Documents() const { return documents_; }

 private:
  friend Snapshot NewSnapshot(const std::vector<Document>& documents);
  double score(const IndexedDocument& doc, const std::vector<std::string>& terms) const;

  double averageLength_ = 0;
  HashMap<int> documentFrequency_;
  std::vector<IndexedDocument> documents_;
  std::string fingerprint_;
  HashMap<size_t> lookup_;
};

Snapshot NewSnapshot(const std::vector<Document>& documents);

// The index of one catalog: every searchable tool, and the deferred ones.
class Index {
 public:
  // The entries that answer |query|, first rule that applies: an exact name
  // or alias (deferred or not), a "select:" list (not cut by |limit|), an
  // "mcp__" prefix of a deferred name, or a keyword search of the deferred
  // tools.
  std::vector<Definition> Search(std::string_view query, int64_t limit) const;
  // SHA-256 of the two snapshots' fingerprints with a zero byte between them.
  const std::string& Fingerprint() const { return fingerprint_; }
  size_t DeferredCount() const { return deferred_.size(); }

  const Snapshot& AllSnapshot() const { return allSnapshot_; }
  const Snapshot& DeferredSnapshot() const { return deferredSnapshot_; }

 private:
  friend std::shared_ptr<const Index> NewIndex(const std::vector<Definition>& entries);
  std::optional<Definition> lookup(std::string_view name) const;
  std::vector<Definition> deferredEntries(const std::vector<Document>& documents) const;

  std::vector<Definition> all_;
  Snapshot allSnapshot_;
  std::vector<Definition> deferred_;
  Snapshot deferredSnapshot_;
  HashMap<size_t> allByName_;
  HashMap<size_t> deferredByName_;
  std::string fingerprint_;
};

// Deep-copies |entries| and indexes them.
std::shared_ptr<const Index> NewIndex(const std::vector<Definition>& entries);

// The limit rule: n >= 0 keeps the first min(n, count); a negative n keeps
// all but the last |n|.
template <typename T>
void ApplyLimit(std::vector<T>& items, int64_t n) {
  if (n >= 0) {
    if (static_cast<uint64_t>(n) < items.size()) items.resize(static_cast<size_t>(n));
    return;
  }
  const uint64_t drop = n == INT64_MIN ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(-n);
  items.resize(drop >= items.size() ? 0 : items.size() - static_cast<size_t>(drop));
}

}  // namespace quarn::toolsearch
