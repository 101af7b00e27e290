#pragma once

// The model aliases "small", "medium" and "large" and their defaults. Each
// variable is read from the session's environment map first, then from the
// process environment; values are trimmed.

#include <string>
#include <string_view>

#include "config/env/env.h"

namespace quarn::provider {

inline constexpr std::string_view kEnvDefaultSmallModel = "QUARN_DEFAULT_SMALL_MODEL";
inline constexpr std::string_view kEnvDefaultMediumModel = "QUARN_DEFAULT_MEDIUM_MODEL";
inline constexpr std::string_view kEnvDefaultModel = "QUARN_DEFAULT_MODEL";
inline constexpr std::string_view kEnvDefaultLargeModel = "QUARN_DEFAULT_LARGE_MODEL";

inline constexpr std::string_view kBuiltinSmallModel = "zadivo-brevo-4-5-20251001";
inline constexpr std::string_view kBuiltinMediumModel = "zadivo-mezzo-4-6";
inline constexpr std::string_view kBuiltinLargeModel = "zadivo-grando-4-6";

// Marks the one-million-token context variant of a model; aliases keep it.
inline constexpr std::string_view kOneMillionContextSuffix = "[1m]";

// "QUARN_DEFAULT_SMALL_MODEL", else "zadivo-brevo-4-5-20251001".
std::string DefaultSmallModel(const env::Map& environment);
// "QUARN_DEFAULT_MEDIUM_MODEL", then "QUARN_DEFAULT_MODEL", else "zadivo-mezzo-4-6".
std::string DefaultMediumModel(const env::Map& environment);
// "QUARN_DEFAULT_LARGE_MODEL", else "zadivo-grando-4-6".
std::string DefaultLargeModel(const env::Map& environment);

// The model to use for |model|: an alias (trimmed, any case, optionally
// followed by "[1m]", which the result keeps) becomes its default model;
// anything else comes back trimmed, unchanged otherwise.
std::string ResolveModelAlias(std::string_view model, const env::Map& environment);

}  // namespace quarn::provider
