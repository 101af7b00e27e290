/*
 * Makes certificates and keys by running a chain of openssl commands in one temporary directory.
 * The constructor writes the extension files, then runs the steps in order, and their combined
 * outcome becomes ok(). Later steps read what earlier ones wrote, so the accessors name usable
 * files only when ok() is true.
 */
#include "support/tls_fixtures.h"

#include <gtest/gtest.h>

#include "platform/process/process.h"

namespace quarn::testing {

// Needs at least the subcommand in args, which the failure message names. A program that cannot be
// run and one that exits non-zero are both reported to the test and give false.
bool TlsFixtures::Run(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  platform::Command cmd;
  cmd.args = args;
  cmd.dir = dir_.str();
  cmd.timeout = std::chrono::seconds(60);
  platform::Result<platform::RunOutput> out = platform::Run(platform::Context::Background(), cmd);
  if (!out) {
    ADD_FAILURE() << "openssl: " << out.error().message();
    return false;
  }
  if (!out->status.Success()) {
    ADD_FAILURE() << "openssl " << args[1] << ": " << out->status.String() << ": " << out->std_err;
    return false;
  }
  return true;
}

TlsFixtures::TlsFixtures(std::string extraHost) : dir_("qrn-tls-") {
  // Options shared by the `req` calls that create a new key; -nodes leaves that key unencrypted.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The names go into subjectAltName because TLS clients match the host against it; the address
  // needs an IP entry, as a DNS entry does not match it.
  dir_.WriteFile("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:" + extraHost +
                                   "\nextendedKeyUsage=serverAuth\n");
  dir_.WriteFile("client.ext", "extendedKeyUsage=clientAuth\n");
  const std::string pass = std::string("pass:") + kKeyPassphrase;
  // The && chain stops at the first failure, so one broken step does not cause a row of follow-up
  // errors. Both CAs come first, then each request is signed with ca.key. The last two steps
  // encrypt the same client.key, so all three key files match client.pem.
  ok_ = Run(with({"req", "-x509", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                  "/CN=qrn test CA"},
                 ec)) &&
        Run(with({"req", "-x509", "-keyout", "other-ca.key", "-out", "other-ca.pem", "-days", "2",
                  "-subj", "/CN=qrn other CA"},
                 ec)) &&
        Run(with({"req", "-new", "-keyout", "server.key", "-out", "server.csr", "-subj",
                  "/CN=127.0.0.1"},
                 ec)) &&
        Run({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"}) &&
        Run({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "client.key"}) &&
        Run({"req", "-new", "-key", "client.key", "-out", "client.csr", "-subj", "/CN=qrn client"}) &&
        Run({"x509", "-req", "-in", "client.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "client.pem", "-days", "2", "-extfile", "client.ext"}) &&
        Run({"ec", "-in", "client.key", "-aes256", "-passout", pass, "-out", "client-dek.key"}) &&
        Run({"pkcs8", "-topk8", "-in", "client.key", "-v2", "aes256", "-passout", pass, "-out",
             "client-p8.key"});
}

}  // namespace quarn::testing
