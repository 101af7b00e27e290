#pragma once

// The decoded front matter of a SKILL.md: keys trimmed and lower-cased, values
// as YAML 1.2 core-schema values (a YAML null is an absent value whose key is
// still present).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"

namespace quarn::skill {

struct FrontMatter {
  std::map<std::string, jsonvalue::Value, std::less<>> values;

  // Text of a scalar: a string trimmed, a boolean or number as its text;
  // anything else, or an absent key, empty.
  std::string first(std::string_view key) const;
  // The list reading of a value (see the list rule in local_skill.cpp).
  std::vector<std::string> list(std::string_view key) const;
  bool has(std::string_view key) const { return values.contains(key); }
  const jsonvalue::Value* find(std::string_view key) const;
};

// A YAML document decoded as a mapping; nullopt when it is not YAML or not a
// mapping. A blank document is an empty mapping.
std::optional<FrontMatter> decodeYAMLMapping(std::string_view text);

// A YAML value decoded whole (for a "[...]" text read as a list); nullopt
// when the text is not YAML.
std::optional<jsonvalue::Value> decodeYAMLValue(std::string_view text);

// The text form of a scalar value: strings as they are, booleans and numbers
// as their usual text (a whole float without a fraction); nullopt for others.
std::optional<std::string> scalarText(const jsonvalue::Value& v);

// The front matter decoded, with the quoting retry for values a YAML reader
// refuses; an empty front matter when both fail.
FrontMatter decodeFrontMatter(std::string_view yaml);

}  // namespace quarn::skill
