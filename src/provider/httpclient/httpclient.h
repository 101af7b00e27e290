#pragma once

// The HTTP client that model clients send their requests through: the
// platform engine with a response-head time-out, extra trusted authorities
// and a client certificate taken from the session's environment. Nothing
// limits how long a streamed answer may last.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/env/env.h"
#include "observability/diagnostics.h"
#include "platform/http/client.h"

namespace quarn::httpclient {

inline constexpr std::string_view kAPITimeoutEnv = "API_TIMEOUT_MS";
inline constexpr std::string_view kExtraCACertsEnv = "NODE_EXTRA_CA_CERTS";
inline constexpr std::string_view kClientCertEnv = "QUARN_CLIENT_CERT";
inline constexpr std::string_view kClientKeyEnv = "QUARN_CLIENT_KEY";
inline constexpr std::string_view kClientKeyPassphraseEnv = "QUARN_CLIENT_KEY_PASSPHRASE";

// Component and event of the diagnostic that reports a TLS setting that was
// dropped; its attributes are "variable", "path" and "reason", never key
// bytes or the passphrase.
inline constexpr std::string_view kDiagnosticComponent = "provider.httpclient";
inline constexpr std::string_view kTLSSettingIgnoredEvent = "tls_setting_ignored";

constexpr std::chrono::milliseconds kDefaultResponseHeaderTimeout{600000};

// A client for |env| (the session's environment map, the process
// environment behind it). Bad settings never fail: an unusable time-out
// falls back to the default, and unusable certificate settings are dropped
// and reported to |diagnostics|. |connectTo| comes from code only.
std::shared_ptr<platform::http::Client> New(
    const env::Map& env, const observability::DiagnosticHandler& diagnostics = {},
    std::vector<platform::http::ConnectOverride> connectTo = {});

}  // namespace quarn::httpclient
