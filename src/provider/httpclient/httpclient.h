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

// API_TIMEOUT_MS in milliseconds when it is an integer of at least 1, else
// 600 seconds.
std::chrono::milliseconds responseHeaderTimeout(const env::Map& env);

// The extra authorities and the client certificate, or nullopt when neither
// is configured and usable.
std::optional<platform::http::TLSConfig> loadTLSConfig(
    const env::Map& env, const observability::DiagnosticHandler& diagnostics = {});

// The system roots plus every PEM certificate of the file at |path|; nullptr
// for a blank path, an unreadable or empty file, or a file without
// certificates.
std::shared_ptr<const platform::http::CertPool> loadExtraCAs(
    std::string_view path, const observability::DiagnosticHandler& diagnostics = {});

// The certificate chain of |certPath| with the key of |keyPath| (decrypted
// with |passphrase| when it is a legacy DEK-Info PEM block); nullptr when
// either path is blank, a file is unreadable, or the pair does not load.
std::shared_ptr<const platform::http::ClientCertificate> loadClientCertificate(
    std::string_view certPath, std::string_view keyPath, std::string_view passphrase,
    const observability::DiagnosticHandler& diagnostics = {});

// The key file with its first PEM block decrypted, when that block carries
// a "DEK-Info" header and the trimmed passphrase (not blank) decrypts it;
// the rest of the file follows unchanged. Otherwise none: other blocks,
// encrypted PKCS#8 among them, are never decrypted.
std::optional<std::string> decryptPEMKey(std::string_view keyPEM, std::string_view passphrase);

// The trimmed map value when it is not blank, else the trimmed process value.
std::string envFirst(const env::Map& env, std::string_view name);

}  // namespace quarn::httpclient
