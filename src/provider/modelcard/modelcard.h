#pragma once

// A fixed table of model cards: for a model identifier of any vendor, which
// optional API features the model supports and how its reasoning effort must
// be set. Callers ask the card instead of testing model names themselves.
// The table is built once and only read; every function is safe from any task.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::modelcard {

enum SupportLevel : uint8_t {
  SupportUnknown = 0,  // the table says nothing
  SupportUnsupported = 1,
  SupportSupported = 2,
};

enum Capability : uint8_t {
  CapabilityCacheReference = 1,        // "cache_reference" on content blocks
  CapabilityCacheEditing = 2,          // "cache_edits" content blocks
  CapabilityNativeToolReferences = 3,  // deferred tools through the API's tool references
  CapabilityStructuredOutputs = 4,     // strict tool schemas and output formats
  CapabilityVision = 5,                // image input
};

struct Capabilities {
  SupportLevel CacheReference = SupportUnknown;
  SupportLevel CacheEditing = SupportUnknown;
  SupportLevel NativeToolReferences = SupportUnknown;
  SupportLevel StructuredOutputs = SupportUnknown;
  SupportLevel Vision = SupportUnknown;

  // The level of |capability|; SupportUnknown for any other value.
  SupportLevel Support(Capability capability) const;
  bool operator==(const Capabilities&) const = default;
};

enum ReasoningMode : uint8_t {
  ReasoningModeUnspecified = 0,
  ReasoningModeRequired = 1,  // reasoning cannot be switched off for the model
};

struct ReasoningPolicy {
  modelcard::ReasoningMode ReasoningMode = ReasoningModeUnspecified;
  std::vector<std::string> Efforts;  // accepted effort names, in order
  std::string DefaultEffort;

  // The effort to send for |requested|, none when the policy does not decide
  // (it accepts no effort); "off", "none", "unset" and "disabled" give the
  // first accepted effort, "xhigh" reads as "max", an accepted effort is
  // kept, anything else gives the default (when accepted) or the first
  // accepted effort.
  std::optional<std::string> NormalizeEffort(std::string_view requested) const;
  bool operator==(const ReasoningPolicy&) const = default;
};

struct Card {
  std::string ID;
  std::string Family;
  std::string Model;  // the normalised name that was looked up
  modelcard::Capabilities Capabilities;
  ReasoningPolicy Reasoning;

  bool operator==(const Card&) const = default;
};

// What Lookup found: the card, and whether any row matched (an unknown
// model's card carries only its normalised name).
struct CardLookup {
  modelcard::Card Card;
  bool Found = false;
};

// The card of |model| (lower-cased, trimmed, cut at the first "["): every
// matching row merged in table order, later rows refining earlier ones.
CardLookup Lookup(std::string_view model);
// SupportUnknown when no row matched or |capability| is not one of the five.
SupportLevel SupportFor(std::string_view model, Capability capability);
// Whether SupportFor answers SupportSupported; unsupported and unknown alike.
bool Supports(std::string_view model, Capability capability);

}  // namespace quarn::modelcard
