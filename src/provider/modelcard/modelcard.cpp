/*
 * Answers what a model can do from its name alone, using a fixed table. Lookup normalizes the
 * name, walks all rows in table order and lays each matching row over the card, so general family
 * rows come first and more specific rows refine them. SupportFor and Supports reduce that card to
 * a single capability. The table is built on first use and not changed afterwards, so lookups
 * share no other state.
 */
#include "provider/modelcard/modelcard.h"

#include <array>

#include "platform/text/text.h"
#include "provider/modelcard/internal.h"

namespace quarn::modelcard {
namespace {

// How a row's Pattern is compared with the normalized name: as a model family, or as text found
// anywhere in it.
enum MatchKind : uint8_t {
  MatchFamily = 1,
  MatchSubstring = 2,
};

// One row of the table; empty texts, zero levels, a zero mode and empty
// lists say nothing.
struct CardDefinition {
  std::string ID;
  std::string Family;
  MatchKind Match;
  std::string Pattern;
  modelcard::Capabilities Capabilities;
  ReasoningPolicy Reasoning;

  bool matches(std::string_view name) const;
};

// Short names that keep the table's columns readable. U leaves the level set by earlier rows
// alone, whereas N overwrites it.
constexpr SupportLevel Y = SupportSupported;
constexpr SupportLevel N = SupportUnsupported;
constexpr SupportLevel U = SupportUnknown;

// Capability columns: cache reference, cache editing, native tool
// references, structured outputs, vision.
CardDefinition family(std::string id, std::string family, std::string pattern, Capabilities caps) {
  return {std::move(id), std::move(family), MatchFamily, std::move(pattern), caps, {}};
}
CardDefinition substring(std::string id, std::string family, std::string pattern, Capabilities caps,
                         ReasoningPolicy reasoning = {}) {
  return {std::move(id), std::move(family), MatchSubstring, std::move(pattern), caps, std::move(reasoning)};
}
CardDefinition vision(std::string id, std::string pattern = "") {
  // The id is copied into the pattern here, before the next line moves it away. A separate pattern
  // is needed only where the two differ, as with "amazon.nova-2-lite".
  std::string p = pattern.empty() ? id : std::move(pattern);
  return substring(std::move(id), "", std::move(p), {U, U, U, U, Y});
}

// Row order is part of the data, because later matches win. "glm-5.3-flash" matches the rows
// "glm", "glm-5.3" and "glm-5.3-flash": it gets cache support from the first, the reasoning policy
// from the second and vision from the third. Patterns must be lower case, since names are lowered
// before matching.
const std::vector<CardDefinition>& cardDefinitions() {
  // Allocated once and never freed, so the table stays valid for code that runs during program
  // exit.
  static const auto* rows = new std::vector<CardDefinition>{
      family("zadivo-mezzo", "mezzo", "mezzo", {Y, Y, U, U, Y}),
      family("zadivo-grando", "grando", "grando", {Y, Y, U, U, Y}),
      family("zadivo-brevo", "brevo", "brevo", {Y, Y, N, U, Y}),
      family("zadivo-fable", "fable", "fable", {Y, Y, U, U, Y}),
      family("zadivo-mythos", "mythos", "mythos", {Y, Y, U, U, Y}),
      family("glm", "glm", "glm", {Y, Y, U, U, U}),
      family("kimi", "kimi", "kimi", {Y, N, U, U, U}),
      family("kimi-for-coding-vision", "kimi", "kimi-for-coding", {U, U, U, U, Y}),
      substring("openai-gpt-4o", "gpt-4o", "gpt-4o", {U, U, U, U, Y}),
      substring("openai-gpt-4.1", "gpt-4.1", "gpt-4.1", {U, U, U, U, Y}),
      substring("openai-gpt-5", "gpt-5", "gpt-5", {U, U, U, U, Y}),
      substring("gemini", "gemini", "gemini", {U, U, U, U, Y}),
      substring("qwen-vl", "qwen-vl", "qwen-vl", {U, U, U, U, Y}),
      substring("glm-vision", "glm", "glm-4v", {U, U, U, U, Y}),
      vision("xai-grok-4.6", "grok-4.6"),
      vision("kimi-k3"),
      vision("kimi-k2.6"),
      vision("qwen3.8-max"),
      vision("qwen3.7-plus"),
      vision("qwen3.7-flash"),
      vision("minimax-m3"),
      vision("doubao-seed-2-0"),
      vision("ernie-5.0"),
      vision("step-3.7-flash"),
      vision("mistral-medium-3-5"),
      vision("mistral-small-2603"),
      vision("mistral-large-2512"),
      vision("ministral-14b-2512"),
      vision("ministral-8b-2512"),
      vision("ministral-3b-2512"),
      vision("llama-4-scout"),
      vision("llama-4-maverick"),
      vision("command-a-plus"),
      vision("amazon-nova-2-lite", "amazon.nova-2-lite"),
      substring("zadivo-mezzo-4-5", "", "mezzo-4-5", {U, U, Y, Y, U}),
      substring("zadivo-mezzo-4-6", "", "mezzo-4-6", {U, U, Y, Y, U}),
      substring("zadivo-grando-4-1", "", "grando-4-1", {U, U, Y, Y, U}),
      substring("zadivo-grando-4-5", "", "grando-4-5", {U, U, Y, Y, U}),
      substring("zadivo-grando-4-6", "", "grando-4-6", {U, U, Y, Y, U}),
      substring("zadivo-brevo-4-5", "", "zadivo-brevo-4-5", {U, U, U, Y, U}),
      substring("glm-5.2", "", "glm-5.2", {U, U, Y, U, U}),
      substring("glm-5.3", "", "glm-5.3", {U, U, U, U, U},
                {ReasoningModeRequired, {"low", "high", "max"}, "max"}),
      substring("glm-5.3-flash", "", "glm-5.3-flash", {U, U, U, U, Y}),
  };
  return *rows;
}

std::string normalizeModelName(std::string_view model) {
  std::string name = platform::ToLower(platform::TrimSpaceView(model));
  // Cuts a bracketed suffix, so "Zadivo-Mezzo-4-6[1m]" is looked up as "zadivo-mezzo-4-6".
  if (size_t cut = name.find('['); cut != std::string::npos) {
    name = platform::TrimSpace(std::string_view(name).substr(0, cut));
  }
  return name;
}

// The name is the family, begins with the family and "-", or, for names of
// the first-party "zadivo-" form only, holds the family as a token.
bool modelFamilyMatches(std::string_view name, std::string_view family) {
  if (name == family) return true;
  // The "-" check keeps a family from matching a longer word: "glm-5.2" belongs to "glm", "glm4"
  // does not.
  if (name.size() > family.size() && name.starts_with(family) && name[family.size()] == '-') return true;
  // Finds the family behind the prefix, as "mezzo" in "zadivo-mezzo-4-6". Other names holding the
  // word in the middle do not match.
  return name.starts_with("zadivo-") && hasModelToken(name, family);
}

bool CardDefinition::matches(std::string_view name) const {
  switch (Match) {
    case MatchFamily:
      return modelFamilyMatches(name, Pattern);
    case MatchSubstring:
      // Matches at any position, so a vendor prefix or a version suffix around the pattern does no
      // harm.
      return name.find(Pattern) != std::string_view::npos;
  }
  return false;
}

void mergeLevel(SupportLevel& into, SupportLevel from) {
  // Unknown means that the row has no opinion, so it must not erase what an earlier row
  // established.
  if (from != SupportUnknown) into = from;
}

void mergeCapabilities(Capabilities& into, const Capabilities& from) {
  mergeLevel(into.CacheReference, from.CacheReference);
  mergeLevel(into.CacheEditing, from.CacheEditing);
  mergeLevel(into.NativeToolReferences, from.NativeToolReferences);
  mergeLevel(into.StructuredOutputs, from.StructuredOutputs);
  mergeLevel(into.Vision, from.Vision);
}

void mergeReasoningPolicy(ReasoningPolicy& into, const ReasoningPolicy& from) {
  if (from.ReasoningMode != ReasoningModeUnspecified) into.ReasoningMode = from.ReasoningMode;
  // A list of efforts replaces the earlier one as a whole; the two are not joined.
  if (!from.Efforts.empty()) into.Efforts = from.Efforts;
  if (!from.DefaultEffort.empty()) into.DefaultEffort = from.DefaultEffort;
}

}  // namespace

SupportLevel Capabilities::Support(Capability capability) const {
  switch (capability) {
    case CapabilityCacheReference:
      return CacheReference;
    case CapabilityCacheEditing:
      return CacheEditing;
    case CapabilityNativeToolReferences:
      return NativeToolReferences;
    case CapabilityStructuredOutputs:
      return StructuredOutputs;
    case CapabilityVision:
      return Vision;
  }
  // Reached for a value outside the enumerators above.
  return SupportUnknown;
}

// Maps a requested effort to one the model accepts, or gives none when the card lists no efforts.
// With {"low", "high", "max"} and the default "max", "off" gives "low", "XHigh" gives "max", and
// "medium", which is not listed, falls back to "max".
std::optional<std::string> ReasoningPolicy::NormalizeEffort(std::string_view requested) const {
  if (Efforts.empty()) return std::nullopt;
  std::string effort = platform::ToLower(platform::TrimSpaceView(requested));
  if (effort == "off" || effort == "none" || effort == "unset" || effort == "disabled") {
    // The first entry stands in for switching reasoning off, so lists must begin with the lowest
    // effort.
    return Efforts.front();
  }
  if (effort == "xhigh") effort = "max";
  for (const std::string& accepted : Efforts) {
    if (accepted == effort) return accepted;
  }
  for (const std::string& accepted : Efforts) {
    if (accepted == DefaultEffort) return accepted;
  }
  // Reached when the default is itself missing from the list; the result is still an accepted
  // effort.
  return Efforts.front();
}

CardLookup Lookup(std::string_view model) {
  Card card;
  card.Model = normalizeModelName(model);
  if (card.Model.empty()) return {};
  bool found = false;
  for (const CardDefinition& row : cardDefinitions()) {
    if (!row.matches(card.Model)) continue;
    // Set by any match, even one whose levels are all unknown, so that a known model differs from
    // an unlisted one.
    found = true;
    // The last matching row with an ID names the card, while an empty Family keeps the earlier
    // one: "zadivo-brevo-4-5" ends with its own ID and the family "brevo".
    if (!row.ID.empty()) card.ID = row.ID;
    if (!row.Family.empty()) card.Family = row.Family;
    mergeCapabilities(card.Capabilities, row.Capabilities);
    mergeReasoningPolicy(card.Reasoning, row.Reasoning);
  }
  return {std::move(card), found};
}

SupportLevel SupportFor(std::string_view model, Capability capability) {
  auto [card, found] = Lookup(model);
  if (!found) return SupportUnknown;
  return card.Capabilities.Support(capability);
}

bool Supports(std::string_view model, Capability capability) {
  // Unknown counts as not supported here; callers that must tell the two apart use SupportFor.
  return SupportFor(model, capability) == SupportSupported;
}

bool hasModelToken(std::string_view name, std::string_view token) {
  size_t start = 0;
  // A start equal to the size is still valid for substr and gives an empty field, as after a
  // trailing separator. The last field sets start to size + 1, which ends the loop.
  while (start <= name.size()) {
    size_t end = name.find_first_of("-./_:", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view field = name.substr(start, end - start);
    // Whole fields are compared, so a token that itself contains a separator cannot match.
    if (!field.empty() && field == token) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace quarn::modelcard
