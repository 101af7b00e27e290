/*
 * Turns a model name into the one to request. ResolveModelAlias sets the context suffix aside,
 * compares the rest with the three aliases and asks the matching Default function, which prefers
 * the environment to the built-in name. Nothing is cached, so a changed environment takes effect
 * at the next call.
 */
#include "provider/model_alias.h"

#include "platform/text/text.h"

namespace quarn::provider {
namespace {

std::string firstOr(const env::Map& environment, std::initializer_list<std::string_view> names,
                    std::string_view fallback) {
  std::string value = env::FirstNonEmpty(environment, names);
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

std::string DefaultSmallModel(const env::Map& environment) {
  return firstOr(environment, {kEnvDefaultSmallModel}, kBuiltinSmallModel);
}

std::string DefaultMediumModel(const env::Map& environment) {
  return firstOr(environment, {kEnvDefaultMediumModel, kEnvDefaultModel}, kBuiltinMediumModel);
}

std::string DefaultLargeModel(const env::Map& environment) {
  return firstOr(environment, {kEnvDefaultLargeModel}, kBuiltinLargeModel);
}

std::string ResolveModelAlias(std::string_view model, const env::Map& environment) {
  const std::string_view trimmed = platform::TrimSpaceView(model);
  if (trimmed.empty()) return "";
  std::string_view base = trimmed;
  const bool oneMillion = base.ends_with(kOneMillionContextSuffix);
  if (oneMillion) base.remove_suffix(kOneMillionContextSuffix.size());
  const std::string alias = platform::ToLower(platform::TrimSpaceView(base));
  std::string resolved;
  if (alias == "large") {
    resolved = DefaultLargeModel(environment);
  } else if (alias == "small") {
    resolved = DefaultSmallModel(environment);
  } else if (alias == "medium") {
    resolved = DefaultMediumModel(environment);
  } else {
    // Not an alias, so the suffix and the letter case stay as given.
    return std::string(trimmed);
  }
  // A configured default may already carry the suffix, which is then not doubled. With the
  // built-in default, "Large [1m]" becomes "zadivo-grando-4-6[1m]".
  if (oneMillion && !resolved.ends_with(kOneMillionContextSuffix)) resolved += kOneMillionContextSuffix;
  return resolved;
}

}  // namespace quarn::provider
