/*
 * Turns environment settings into the options of an HTTP client. New takes the response-head
 * time-out and then the TLS settings, where the extra authorities and the client certificate are
 * loaded independently of each other. A certificate setting that cannot be used ends in a null
 * pointer and a call to reportIgnored, so the client is still built without it. Parsed authority
 * files are shared across the process through a map guarded by a mutex, while the client key is
 * read again for each client and its text overwritten once the pair has been tried.
 */
#include "provider/httpclient/httpclient.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fmt/core.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/env/env.h"
#include "platform/file/descriptor.h"
#include "platform/file/file.h"
#include "platform/text/text.h"
#include "provider/httpclient/internal.h"

namespace quarn::httpclient {
namespace {

using platform::http::CertPool;
using platform::http::ClientCertificate;

// A certificate setting that is ignored leaves connections without it: the
// person who set it hears why once, diagnostics on or not.
void reportIgnored(const observability::DiagnosticHandler& diagnostics, std::string_view variable,
                   std::string_view path, std::string_view reason) {
  platform::WriteStderrOnce(fmt::format("qrn: {}={} is ignored: {}\n", variable, path, reason));
  // Without a handler only the structured diagnostic is skipped; the stderr line is already out.
  if (!diagnostics) return;
  jsonvalue::Object attrs{{"variable", variable}, {"path", path}, {"reason", reason}};
  observability::EmitDiagnostic(diagnostics, kDiagnosticComponent, kTLSSettingIgnoredEvent, attrs);
}

// Hands the passphrase to OpenSSL's decryption, never to a prompt.
int passphraseCallback(char* buf, int size, int, void* userdata) {
  const std::string* pass = static_cast<const std::string*>(userdata);
  // A passphrase too long for OpenSSL's buffer is refused, since a truncated one would derive a
  // different key.
  if (pass->size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

}  // namespace

// A PEM file named by the environment: certificate bundles and keys stay
// far below this, and a pipe or device is refused instead of read.
constexpr std::size_t kMaxPEMFileBytes = 16 << 20;

platform::Result<std::string> readPEMFile(std::string_view path) {
  return platform::ReadRegularFile(path, kMaxPEMFileBytes);
}

std::string envFirst(const env::Map& env, std::string_view name) {
  // A blank map value counts as unset, so it does not hide a value in the process environment.
  if (auto it = env.find(name); it != env.end()) {
    std::string v = platform::TrimSpace(it->second);
    if (!v.empty()) return v;
  }
  return platform::TrimSpace(platform::GetenvOr(name, ""));
}

std::chrono::milliseconds responseHeaderTimeout(const env::Map& env) {
  platform::IntParse v = platform::ParseInt(envFirst(env, kAPITimeoutEnv));
  // "2500" gives 2500 ms; "0", "-5", "abc" and an unset variable all give the default.
  if (!v.ok() || v.value < 1) return kDefaultResponseHeaderTimeout;
  return std::chrono::milliseconds(v.value);
}

namespace {

// Result of one parse, kept whole in the cache so that a failure is remembered together with its
// reason.
struct LoadedCAs {
  std::shared_ptr<const CertPool> pool;  // null when ignored
  std::string reason;                    // why it was ignored
};

LoadedCAs parseExtraCAs(std::string_view path) {
  platform::Result<std::string> pem = readPEMFile(path);
  if (!pem) return {nullptr, pem.error().message()};
  if (pem->empty()) return {nullptr, "the file is empty"};
  // The file's certificates are added to the system roots rather than replacing them; without a
  // system pool they go into a new one.
  std::shared_ptr<CertPool> pool = CertPool::System();
  if (pool == nullptr) pool = CertPool::New();
  if (!pool->AppendCertsFromPEM(*pem)) return {nullptr, "the file holds no PEM certificate"};
  return {pool, ""};
}

}  // namespace

std::shared_ptr<const CertPool> loadExtraCAs(std::string_view path,
                                             const observability::DiagnosticHandler& diagnostics) {
  // A blank path means that nothing was configured, so it is not reported.
  if (platform::IsBlank(path)) return nullptr;
  const std::string file(path);
  std::optional<platform::FileVersion> version = platform::RegularFileVersion(file);
  // The system bundle itself adds nothing to the system roots: they are read
  // when a connection first needs them, so a plain-http client reads none.
  if (version && version->Size > 0) {
    std::optional<platform::FileVersion> system = platform::RegularFileVersion(CertPool::SystemBundleFile());
    // Device and inode identify the file itself, so another spelling of the bundle's path is
    // recognised too.
    if (system && system->Device == version->Device && system->Inode == version->Inode) {
      return CertPool::SharedSystem();
    }
  }
  static std::mutex mu;
  // The version is part of the key, so a file that has changed is parsed again under a new entry.
  static std::map<std::pair<std::string, platform::FileVersion>, LoadedCAs> loaded;
  LoadedCAs result;
  // Only a file that has been still a while is known by its version (a
  // rewrite within one clock tick can keep size and times).
  if (version && version->SettledFor(2)) {
    // The lock is held while parsing, so clients created at the same time parse one file version
    // once.
    std::lock_guard lock(mu);
    auto key = std::make_pair(file, *version);
    auto it = loaded.find(key);
    if (it == loaded.end()) it = loaded.emplace(std::move(key), parseExtraCAs(path)).first;
    result = it->second;
  } else {
    // A file changed too recently, or one without a version, is parsed on each call and not
    // remembered. For a file that cannot be read, this is also what yields the reason to report.
    result = parseExtraCAs(path);
  }
  // Reported outside the cache branch, so a remembered failure still reaches the diagnostics of
  // each caller.
  if (!result.pool) reportIgnored(diagnostics, kExtraCACertsEnv, path, result.reason);
  return result.pool;
}

namespace {
// A wrong passphrase still passes the block cipher's padding check about once
// in 256 tries; only bytes that parse as a private key count as decrypted.
bool decryptedKeyParses(const unsigned char* der, long len) {
  const unsigned char* p = der;
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, len);
  // The parser moves p past what it consumed; requiring it to land on the end rejects a key
  // followed by stray bytes.
  const bool parsed = key != nullptr && p == der + len;
  EVP_PKEY_free(key);
  return parsed;
}
}  // namespace

std::optional<std::string> decryptPEMKey(std::string_view keyPEM, std::string_view passphrase) {
  std::string pass = platform::TrimSpace(passphrase);
  if (pass.empty() || keyPEM.empty()) return std::nullopt;
  BIO* in = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  // These start as null so that the frees at the end work on every path, including a failed read.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::optional<std::string> out;
  if (in != nullptr && PEM_read_bio(in, &name, &header, &data, &len) == 1 &&
      std::strstr(header, "DEK-Info") != nullptr) {
    // Taken right after the first block was read: what is still pending is the rest of the file.
    // If the first block used 1700 of 2000 bytes, rest is 300 and the text from offset 1700 is
    // appended below.
    const std::size_t rest = static_cast<std::size_t>(BIO_pending(in));
    EVP_CIPHER_INFO cipher;
    // The order matters: PEM_do_header decrypts data in place and updates len, and only then can
    // the bytes be parsed as a key.
    if (PEM_get_EVP_CIPHER_INFO(header, &cipher) == 1 &&
        PEM_do_header(&cipher, data, &len, passphraseCallback, &pass) == 1 && decryptedKeyParses(data, len)) {
      BIO* outBio = BIO_new(BIO_s_mem());
      // The empty header drops the encryption lines, so the block reads as a plain key of the same
      // type name.
      if (outBio != nullptr && PEM_write_bio(outBio, name, "", data, len) > 0) {
        char* written = nullptr;
        long size = BIO_get_mem_data(outBio, &written);
        // The memory belongs to outBio, so it is copied before the BIO is freed.
        out.emplace(written, static_cast<std::size_t>(size));
        out->append(keyPEM.substr(keyPEM.size() - rest));
      }
      BIO_free(outBio);
    }
    // The decrypted key bytes are wiped before they are freed.
    if (data != nullptr) OPENSSL_cleanse(data, static_cast<std::size_t>(len));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(in);
  OPENSSL_cleanse(pass.data(), pass.size());
  // Failed attempts leave entries in OpenSSL's per-thread error queue, which a later, unrelated
  // call could mistake for its own.
  ERR_clear_error();
  return out;
}

std::shared_ptr<const ClientCertificate> loadClientCertificate(
    std::string_view certPath, std::string_view keyPath, std::string_view passphrase,
    const observability::DiagnosticHandler& diagnostics) {
  const bool certBlank = platform::IsBlank(certPath);
  const bool keyBlank = platform::IsBlank(keyPath);
  if (certBlank && keyBlank) return nullptr;
  if (certBlank || keyBlank) {
    std::string_view missing = certBlank ? kClientCertEnv : kClientKeyEnv;
    // The report names the variable that is set, because its path is the one being ignored.
    reportIgnored(diagnostics, certBlank ? kClientKeyEnv : kClientCertEnv,
                  certBlank ? keyPath : certPath, std::string(missing) + " is not set");
    return nullptr;
  }
  platform::Result<std::string> cert = readPEMFile(certPath);
  if (!cert) {
    reportIgnored(diagnostics, kClientCertEnv, certPath, cert.error().message());
    return nullptr;
  }
  platform::Result<std::string> key = readPEMFile(keyPath);
  if (!key) {
    reportIgnored(diagnostics, kClientKeyEnv, keyPath, key.error().message());
    return nullptr;
  }
  // No result leaves the key text as it was, whether it needed no decryption or could not be
  // decrypted; FromPEM then decides.
  if (std::optional<std::string> decrypted = decryptPEMKey(*key, passphrase)) {
    // Wiped before the assignment, which may release the old buffer without clearing it.
    OPENSSL_cleanse(key->data(), key->size());
    *key = std::move(*decrypted);
  }
  platform::Result<std::shared_ptr<ClientCertificate>> pair = ClientCertificate::FromPEM(*cert, *key);
  OPENSSL_cleanse(key->data(), key->size());
  if (!pair) {
    // Decides which variable to blame: if the certificate file yields a certificate on its own,
    // the key is reported, also when the two merely do not belong together.
    const bool hasCert = CertPool::New()->AppendCertsFromPEM(*cert);
    reportIgnored(diagnostics, hasCert ? kClientKeyEnv : kClientCertEnv, hasCert ? keyPath : certPath,
                  pair.error().message());
    return nullptr;
  }
  return *pair;
}

std::optional<platform::http::TLSConfig> loadTLSConfig(
    const env::Map& env, const observability::DiagnosticHandler& diagnostics) {
  platform::http::TLSConfig tls;
  tls.RootCAs = loadExtraCAs(envFirst(env, kExtraCACertsEnv), diagnostics);
  tls.Certificate = loadClientCertificate(envFirst(env, kClientCertEnv), envFirst(env, kClientKeyEnv),
                                          envFirst(env, kClientKeyPassphraseEnv), diagnostics);
  // With nothing usable the caller leaves the client's TLS options at their defaults.
  if (!tls.RootCAs && !tls.Certificate) return std::nullopt;
  return tls;
}

std::shared_ptr<platform::http::Client> New(const env::Map& env,
                                            const observability::DiagnosticHandler& diagnostics,
                                            std::vector<platform::http::ConnectOverride> connectTo) {
  platform::http::ClientOptions options;
  options.ResponseHeaderTimeout = responseHeaderTimeout(env);
  if (std::optional<platform::http::TLSConfig> tls = loadTLSConfig(env, diagnostics)) {
    options.TLS = std::move(*tls);
  }
  options.ConnectTo = std::move(connectTo);
  return std::make_shared<platform::http::Client>(std::move(options));
}

}  // namespace quarn::httpclient
