/*
 * Derives new settings records and answers questions about the chosen model without changing the
 * record it is called on. Both model setters start from a clone, and the output-escalation check
 * judges the effective model, fallback included, by the shape of its id.
 */
#include "provider/config.h"

#include <array>

#include "platform/text/text.h"
#include "provider/internal.h"

namespace quarn::provider {

Config Config::Clone() const {
  Config out = *this;
  // The two JSON members are cloned on top of the plain copy, so the deep copy does not depend on
  // how Object copies.
  out.JSONSchema = jsonvalue::CloneMapValue(jsonvalue::Value(JSONSchema));
  if (OutputFormat) out.OutputFormat->Schema = jsonvalue::CloneMap(OutputFormat->Schema);
  return out;
}

std::string Config::EffectiveModel() const {
  std::string model = platform::TrimSpace(Model);
  if (!model.empty()) return model;
  return platform::TrimSpace(FallbackModel);
}

Config Config::ApplyModelOverride(std::string_view model) const {
  Config out = Clone();
  std::string trimmed = platform::TrimSpace(model);
  if (!trimmed.empty()) out.Model = std::move(trimmed);
  return out;
}

Config Config::ApplyModelSelection(std::string_view model, std::string_view planModel) const {
  Config out = ApplyModelOverride(model);
  out.PlanModel = platform::TrimSpace(planModel);
  return out;
}

bool Config::SupportsAutomaticMaxOutputEscalation(int64_t limit) const {
  if (!platform::IsBlank(MaxOutputTokensSource)) return false;
  // With an override of 32000, a limit of 64000 goes on to the model check and a limit of 32000 is
  // refused; a limit of zero or less skips this test.
  if (limit > 0 && MaxOutputTokensOverride >= limit) return false;
  return isDiredizarHostedModel(EffectiveModel());
}

jsonvalue::Object Config::OutputSchema() const {
  if (!JSONSchema.empty()) return JSONSchema;
  if (OutputFormat && !OutputFormat->Schema.empty()) return OutputFormat->Schema;
  return {};
}

bool isDiredizarHostedModel(std::string_view model) {
  const std::string m = platform::ToLower(platform::TrimSpaceView(model));
  if (m.empty()) return false;
  if (m == "small" || m == "medium" || m == "large") return true;
  static constexpr std::array<std::string_view, 8> kCloudMarkers = {
      "diredizar.", "bedrock", "vertex", "publishers/", "projects/", "arn:", kAWSDomainSuffix, "@"};
  // Markers are searched anywhere in the lowercased id, so zadivo-x@1 is refused despite its
  // prefix.
  for (std::string_view marker : kCloudMarkers) {
    if (m.find(marker) != std::string::npos) return false;
  }
  return m.find('/') == std::string::npos && m.starts_with("zadivo");
}

}  // namespace quarn::provider
