#pragma once

// What the files of this module share beyond its public headers.

#include "provider/httpclient/httpclient.h"

namespace quarn::httpclient {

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
