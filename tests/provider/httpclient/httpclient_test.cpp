/*
 * Checks how environment settings become an HTTP client: the timeout for response headers, extra
 * certificate authorities, and a client certificate with its key. Settings are looked up in the
 * given map first and then in the process environment, so tests clear the latter before they
 * start. The loading functions are tested on their own first, including the diagnostics they send
 * for settings they drop. Clients from New then talk to a local fake server, which shows that the
 * settings take effect on real connections.
 */
#include "provider/httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "platform/file/file.h"
#include "provider/httpclient/internal.h"
#include "support/diagnostic_recorder.h"
#include "support/fake_diredizar.h"
#include "support/temp_dir.h"
#include "support/tls_fixtures.h"

namespace quarn::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// The process environment of the host may carry any of these; each test
// here decides them itself.
struct CleanTLSEnv {
  // nullopt stands for a variable that is not set. Without this, a value from the host would be
  // picked up wherever a test's map leaves the variable out.
  ScopedEnv ca{"NODE_EXTRA_CA_CERTS", std::nullopt};
  ScopedEnv cert{"QUARN_CLIENT_CERT", std::nullopt};
  ScopedEnv key{"QUARN_CLIENT_KEY", std::nullopt};
  ScopedEnv pass{"QUARN_CLIENT_KEY_PASSPHRASE", std::nullopt};
  ScopedEnv timeout{"API_TIMEOUT_MS", std::nullopt};
};

std::string Attr(const observability::DiagnosticEvent& e, std::string_view key) {
  return jsonvalue::StringValue(e.Attributes.Get(key));
}

// A file that cannot be read gives an empty string, so a missing fixture shows up as a failed
// expectation later on.
std::string Read(const std::string& path) { return platform::ReadFile(path).value_or(""); }

TEST(HttpClientSettingsTest, ResponseHeaderTimeout) {
  struct Case {
    std::optional<std::string> process;
    env::Map map;
    std::chrono::milliseconds want;
  };
  // Whatever is not a positive whole number of milliseconds gives the default of 600000 ms, which
  // is ten minutes: unset, zero, negative, fractional or not a number. Surrounding blanks are
  // trimmed, and a usable map value wins over the process, so 250 beats 120000.
  const Case cases[] = {
      {std::nullopt, {}, 600000ms},
      {"0", {}, 600000ms},
      {"-5", {}, 600000ms},
      {"12.5", {}, 600000ms},
      {"abc", {}, 600000ms},
      {" 120000 ", {}, 120000ms},
      {"120000", {{"API_TIMEOUT_MS", "250"}}, 250ms},
      {"120000", {{"API_TIMEOUT_MS", "  "}}, 120000ms},  // a blank map value falls through
  };
  for (const Case& c : cases) {
    ScopedEnv e("API_TIMEOUT_MS", c.process);
    EXPECT_EQ(responseHeaderTimeout(c.map), c.want) << c.process.value_or("<unset>");
  }
}

TEST(HttpClientSettingsTest, DecryptPEMKeyOnlyDecryptsLegacyBlocks) {
  CleanTLSEnv clean;
  testing::TlsFixtures fx;
  ASSERT_TRUE(fx.ok());
  const std::string cert = Read(fx.ClientCert());
  const std::string dek = Read(fx.ClientKeyDekInfo());
  const std::string pass = testing::TlsFixtures::kKeyPassphrase;
  struct Case {
    std::string name, key, passphrase;
    // False covers a key that needs no decryption as well as one that could not be decrypted. An
    // empty result therefore does not mean that the key is unusable.
    bool decrypted;
  };
  const Case cases[] = {
      {"dek-info", dek, pass, true},
      {"trimmed passphrase", dek, "  " + pass + "\t", true},
      {"wrong passphrase", dek, "wrong", false},
      {"blank passphrase", dek, "  ", false},
      {"encrypted pkcs8", Read(fx.ClientKeyPkcs8Encrypted()), pass, false},
      {"unencrypted", Read(fx.ClientKey()), pass, false},
      {"empty", "", pass, false},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> out = decryptPEMKey(c.key, c.passphrase);
    EXPECT_EQ(out.has_value(), c.decrypted) << c.name;
    if (!out) continue;
    EXPECT_EQ(out->find("DEK-Info"), std::string::npos) << c.name;
    // Pairing the output with its certificate proves that it is the right key, not just text
    // without the DEK-Info header.
    EXPECT_TRUE(platform::http::ClientCertificate::FromPEM(cert, *out).has_value()) << c.name;
  }
  // A wrong passphrase passes the cipher's padding check about once in 256
  // tries; none of them may count as decrypted.
  int wrongDecrypted = 0;
  // Of 1000 wrong passphrases about four (1000 / 256) can be expected to pass the padding check.
  // Accepting a key on its padding alone would therefore almost surely fail here, so the decrypted
  // bytes need a further check.
  for (int i = 0; i < 1000; ++i) wrongDecrypted += decryptPEMKey(dek, "wrong-" + std::to_string(i)).has_value() ? 1 : 0;
  EXPECT_EQ(wrongDecrypted, 0);
  // Whatever follows the first block comes along unchanged.
  const std::optional<std::string> withRest = decryptPEMKey(dek + cert, pass);
  ASSERT_TRUE(withRest.has_value());
  EXPECT_TRUE(withRest->ends_with(cert));
}

TEST(HttpClientSettingsTest, UnusableSettingsAreDroppedAndReported) {
  CleanTLSEnv clean;
  testing::TlsFixtures fx;
  ASSERT_TRUE(fx.ok());
  testing::TempDir dir;
  const std::string empty = dir.WriteFile("empty.pem", "").string();
  const std::string junk = dir.WriteFile("junk.pem", "not a certificate\n").string();
  const std::string missing = dir.Join("missing.pem").string();
  const std::string fifo = dir.Join("fifo.pem").string();
  // Nothing ever writes to this pipe, so a plain open for reading would wait forever and hang the
  // test. The /dev/zero case below is similar: it opens at once, but a read to its end would never
  // finish.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // never opened for a blocking read
  const std::string pass = testing::TlsFixtures::kKeyPassphrase;
  struct Case {
    std::string name;
    env::Map env;
    bool roots, cert;
    // Lists the diagnostics expected, in order. An empty list means that the settings were
    // accepted or that there were none.
    std::vector<std::pair<std::string, std::string>> reported;  // variable, path
  };
  // A certificate and its key stand or fall together: if either is unusable, neither is
  // configured. The report names the setting at fault, which is the certificate when its file
  // holds none and the key when it does not match, cannot be decrypted or has no certificate
  // beside it. Encrypted PKCS#8 is refused even with the right passphrase.
  const std::vector<Case> cases = {
      {"nothing", {}, false, false, {}},
      {"missing CA file", {{"NODE_EXTRA_CA_CERTS", missing}}, false, false,
       {{"NODE_EXTRA_CA_CERTS", missing}}},
      {"empty CA file", {{"NODE_EXTRA_CA_CERTS", empty}}, false, false,
       {{"NODE_EXTRA_CA_CERTS", empty}}},
      {"CA file without PEM", {{"NODE_EXTRA_CA_CERTS", junk}}, false, false,
       {{"NODE_EXTRA_CA_CERTS", junk}}},
      {"CA file", {{"NODE_EXTRA_CA_CERTS", fx.CaCert()}}, true, false, {}},
      {"unencrypted key", {{"QUARN_CLIENT_CERT", fx.ClientCert()}, {"QUARN_CLIENT_KEY", fx.ClientKey()}},
       false, true, {}},
      {"dek-info key",
       {{"QUARN_CLIENT_CERT", fx.ClientCert()},
        {"QUARN_CLIENT_KEY", fx.ClientKeyDekInfo()},
        {"QUARN_CLIENT_KEY_PASSPHRASE", pass}},
       false, true, {}},
      {"encrypted pkcs8 key",
       {{"QUARN_CLIENT_CERT", fx.ClientCert()},
        {"QUARN_CLIENT_KEY", fx.ClientKeyPkcs8Encrypted()},
        {"QUARN_CLIENT_KEY_PASSPHRASE", pass}},
       false, false, {{"QUARN_CLIENT_KEY", fx.ClientKeyPkcs8Encrypted()}}},
      {"wrong passphrase",
       {{"QUARN_CLIENT_CERT", fx.ClientCert()},
        {"QUARN_CLIENT_KEY", fx.ClientKeyDekInfo()},
        {"QUARN_CLIENT_KEY_PASSPHRASE", "not it"}},
       false, false, {{"QUARN_CLIENT_KEY", fx.ClientKeyDekInfo()}}},
      {"key of another certificate", {{"QUARN_CLIENT_CERT", fx.ClientCert()}, {"QUARN_CLIENT_KEY", fx.ServerKey()}},
       false, false, {{"QUARN_CLIENT_KEY", fx.ServerKey()}}},
      {"certificate file without certificate", {{"QUARN_CLIENT_CERT", junk}, {"QUARN_CLIENT_KEY", fx.ClientKey()}},
       false, false, {{"QUARN_CLIENT_CERT", junk}}},
      {"key without certificate", {{"QUARN_CLIENT_KEY", fx.ClientKey()}}, false, false,
       {{"QUARN_CLIENT_KEY", fx.ClientKey()}}},
      {"unreadable key", {{"QUARN_CLIENT_CERT", fx.ClientCert()}, {"QUARN_CLIENT_KEY", missing}}, false,
       false, {{"QUARN_CLIENT_KEY", missing}}},
      {"CA file that is a pipe", {{"NODE_EXTRA_CA_CERTS", fifo}}, false, false, {{"NODE_EXTRA_CA_CERTS", fifo}}},
      {"CA file that is a device", {{"NODE_EXTRA_CA_CERTS", "/dev/zero"}}, false, false,
       {{"NODE_EXTRA_CA_CERTS", "/dev/zero"}}},
      {"certificate that is a pipe", {{"QUARN_CLIENT_CERT", fifo}, {"QUARN_CLIENT_KEY", fx.ClientKey()}}, false,
       false, {{"QUARN_CLIENT_CERT", fifo}}},
      {"key that is a directory", {{"QUARN_CLIENT_CERT", fx.ClientCert()}, {"QUARN_CLIENT_KEY", dir.str()}},
       false, false, {{"QUARN_CLIENT_KEY", dir.str()}}},
  };
  for (const Case& c : cases) {
    testing::DiagnosticRecorder rec;
    std::optional<platform::http::TLSConfig> tls = loadTLSConfig(c.env, rec.Handler());
    // A config exists only if at least one of the two parts could be loaded; otherwise the result
    // is empty rather than a config with null members.
    EXPECT_EQ(tls.has_value(), c.roots || c.cert) << c.name;
    EXPECT_EQ(tls && tls->RootCAs != nullptr, c.roots) << c.name;
    EXPECT_EQ(tls && tls->Certificate != nullptr, c.cert) << c.name;
    std::vector<observability::DiagnosticEvent> events = rec.Take();
    // Has to be an ASSERT, because the loop below indexes c.reported by the number of events.
    ASSERT_EQ(events.size(), c.reported.size()) << c.name;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].Component, "provider.httpclient");
      EXPECT_EQ(events[i].Event, "tls_setting_ignored");
      EXPECT_EQ(Attr(events[i], "variable"), c.reported[i].first) << c.name;
      EXPECT_EQ(Attr(events[i], "path"), c.reported[i].second) << c.name;
      EXPECT_FALSE(Attr(events[i], "reason").empty()) << c.name;
      // Searches all attributes as one text, so key material or a passphrase quoted in the reason
      // is found too. "not it" is the passphrase of the wrong passphrase case.
      const std::string all = jsonvalue::Stringify(events[i].Attributes);
      EXPECT_EQ(all.find("PRIVATE KEY"), std::string::npos) << c.name;
      EXPECT_EQ(all.find(pass), std::string::npos) << c.name;
      EXPECT_EQ(all.find("not it"), std::string::npos) << c.name;
    }
  }
}

// A bundle is parsed once per process however many clients name it, and the
// system bundle itself is only read when a connection needs it.
TEST(HttpClientSettingsTest, ExtraAuthoritiesAreParsedOncePerFileVersion) {
  CleanTLSEnv clean;
  testing::TlsFixtures fx;
  ASSERT_TRUE(fx.ok());
  testing::TempDir dir;
  // Files written long ago, as bundles are (a file just written is read
  // each time).
  auto age = [](const std::string& path) {
    // Sets access and modification time one hour back. It has to run between writing a file and
    // loading it; otherwise the file counts as just written and the second load would not come
    // from the cache.
    struct timespec times[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    // An ASSERT in a lambda leaves only the lambda: the failure is recorded, but the test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const std::string ca = dir.WriteFile("ca.pem", Read(fx.CaCert())).string();
  age(ca);
  std::shared_ptr<const platform::http::CertPool> first = loadExtraCAs(ca);
  ASSERT_NE(first, nullptr);
  // Compares pointers: the second call has to return the same pool, not an equal one.
  EXPECT_EQ(loadExtraCAs(ca), first);
  // A changed file is read again; a cached refusal is reported every time.
  dir.WriteFile("ca.pem", Read(fx.CaCert()) + "\n");
  // The added newline changes the file's size but not its certificates, so the load still
  // succeeds. first is still held, so the new pool cannot land at its address and look like the
  // old one.
  std::shared_ptr<const platform::http::CertPool> second = loadExtraCAs(ca);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  const std::string junk = dir.WriteFile("junk.pem", "not a certificate\n").string();
  age(junk);
  for (int i = 0; i < 2; ++i) {
    testing::DiagnosticRecorder rec;
    EXPECT_EQ(loadExtraCAs(junk, rec.Handler()), nullptr);
    // One diagnostic per call: the second refusal may come from the cache but must be reported
    // like the first.
    EXPECT_EQ(rec.Take().size(), 1u) << i;
  }

  // The system bundle (here the test authority, named as the TLS library
  // reads it) adds nothing: the shared system pool, loaded on first use,
  // verifies a server that authority signed.
  ScopedEnv system("SSL_CERT_FILE", fx.CaCert());
  std::shared_ptr<const platform::http::CertPool> shared = loadExtraCAs(fx.CaCert());
  // The extra bundle is the system bundle itself, so no separate pool is built for it.
  EXPECT_EQ(shared, platform::http::CertPool::SharedSystem());
  testing::FakeDiredizar server({fx.ServerCert(), fx.ServerKey(), ""});
  server.SetHandler([](const testing::DiredizarRequest&) { return testing::HttpResponse::Json("{}"); });
  std::shared_ptr<platform::http::Client> client = New({{"NODE_EXTRA_CA_CERTS", fx.CaCert()}});
  platform::http::Request req;
  req.Method = "POST";
  req.URL = server.url() + "/v1/messages";
  req.Body = "{}";
  platform::Result<platform::http::Response> resp = client->Do(platform::Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 200);
}

// Both sources are trimmed, and the map goes first. A map value that is blank after trimming
// counts as not set, so the process value is used.
TEST(HttpClientSettingsTest, EnvFirst) {
  ScopedEnv e("QRN_TEST_ENV_FIRST", " process ");
  EXPECT_EQ(envFirst({}, "QRN_TEST_ENV_FIRST"), "process");
  EXPECT_EQ(envFirst({{"QRN_TEST_ENV_FIRST", " map "}}, "QRN_TEST_ENV_FIRST"), "map");
  EXPECT_EQ(envFirst({{"QRN_TEST_ENV_FIRST", " "}}, "QRN_TEST_ENV_FIRST"), "process");
}

// The client from New speaks to an HTTPS server that checks client
// certificates: the legacy-encrypted key is used, the encrypted PKCS#8 one is
// not and the request goes out without a certificate.
TEST(HttpClientTest, ClientCertificatesAndExtraAuthoritiesReachTheServer) {
  CleanTLSEnv clean;
  testing::TlsFixtures fx;
  ASSERT_TRUE(fx.ok());
  testing::FakeDiredizar server({fx.ServerCert(), fx.ServerKey(), fx.CaCert()});
  server.SetHandler([](const testing::DiredizarRequest&) { return testing::HttpResponse::Json("{}"); });
  const std::string pass = testing::TlsFixtures::kKeyPassphrase;
  struct Case {
    std::string name, key;
    std::string subject;
    std::size_t diagnostics;
  };
  // An empty subject means that the server saw no client certificate. The dek-info key is
  // decrypted and used without any report. The PKCS#8 key is dropped with one diagnostic, and its
  // request is still answered with 200, so a dropped key does not stop the client from working.
  const Case cases[] = {
      {"dek-info", fx.ClientKeyDekInfo(), "/CN=qrn client", 0},
      {"encrypted pkcs8", fx.ClientKeyPkcs8Encrypted(), "", 1},
  };
  for (const Case& c : cases) {
    testing::DiagnosticRecorder rec;
    env::Map env{{"NODE_EXTRA_CA_CERTS", fx.CaCert()},
                 {"QUARN_CLIENT_CERT", fx.ClientCert()},
                 {"QUARN_CLIENT_KEY", c.key},
                 {"QUARN_CLIENT_KEY_PASSPHRASE", pass}};
    std::shared_ptr<platform::http::Client> client = New(env, rec.Handler());
    platform::http::Request req;
    req.Method = "POST";
    req.URL = server.url() + "/v1/messages";
    req.Body = "{}";
    platform::Result<platform::http::Response> resp = client->Do(platform::Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << c.name << ": " << resp.error().message();
    EXPECT_EQ(resp->StatusCode, 200);
    // The server is shared by both cases and collects their requests, so the last entry is the one
    // just sent.
    EXPECT_EQ(server.Requests().back().http.client_cert_subject, c.subject) << c.name;
    EXPECT_EQ(rec.Take().size(), c.diagnostics) << c.name;
  }
}

TEST(HttpClientTest, ResponseHeadTimeoutFromTheEnvironment) {
  CleanTLSEnv clean;
  testing::FakeDiredizar server;
  // The answer is held back, so the client gets no response headers and its own 200 ms limit has
  // to end the call.
  server.EnqueueHeld(testing::HttpResponse::Json("{}"));
  std::shared_ptr<platform::http::Client> client = New({{"API_TIMEOUT_MS", "200"}});
  EXPECT_EQ(client->options().ResponseHeaderTimeout, 200ms);
  platform::http::Request req;
  req.Method = "POST";
  req.URL = server.url() + "/v1/messages";
  platform::Result<platform::http::Response> resp = client->Do(platform::Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  // Only the end of the text is compared, which leaves open what the client puts in front of it.
  EXPECT_TRUE(resp.error().message().ends_with("timeout awaiting response headers"));
}

}  // namespace
}  // namespace quarn::httpclient
