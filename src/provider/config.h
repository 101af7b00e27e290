#pragma once

// The session's model settings and the functions that choose the model.
// Every operation takes the record as it is and leaves it unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "provider/request.h"

namespace quarn::provider {

// The domain suffix of the AWS cloud service endpoints: a model id holding it
// is served by that cloud, not by the first-party API.
inline constexpr std::string_view kAWSDomainSuffix = ".amazonaws.com";

struct Config {
  std::vector<std::string> Betas;  // copied into every request
  std::string Effort;
  std::string FallbackModel;  // also the effective model when Model is empty
  jsonvalue::Object JSONSchema;
  double MaxBudgetUSD = 0;              // 0: none
  int64_t MaxOutputTokensOverride = 0;  // 0: none
  std::string MaxOutputTokensSource;    // "env" when taken from the environment
  int64_t MaxThinkingTokens = 0;        // 0: none
  std::string Model;
  std::optional<provider::OutputFormat> OutputFormat;
  std::string PlanModel;
  std::optional<provider::TaskBudget> TaskBudget;
  std::optional<ThinkingConfig> Thinking;

  bool operator==(const Config&) const = default;

  // A deep copy: nothing done to the copy reaches this record.
  Config Clone() const;
  // Model trimmed when not blank, else FallbackModel trimmed.
  std::string EffectiveModel() const;
  // A clone whose Model is the trimmed |model| when that is not blank.
  Config ApplyModelOverride(std::string_view model) const;
  // A clone whose Model is the trimmed |model| when not blank and whose
  // PlanModel is always the trimmed |planModel|, an empty one included.
  Config ApplyModelSelection(std::string_view model, std::string_view planModel) const;
  // Whether the loop may raise the output limit to |limit| on its own: never
  // with an explicit source or an override of at least |limit|, else only for
  // models of the first-party API.
  bool SupportsAutomaticMaxOutputEscalation(int64_t limit) const;
  // The structured-output schema: JSONSchema when not empty, else the schema
  // of OutputFormat (null when neither is set).
  jsonvalue::Object OutputSchema() const;
};

}  // namespace quarn::provider
