#include "platform/http/tls.h"

#include <gtest/gtest.h>

#include "platform/file/file.h"
#include "support/tls_fixtures.h"

namespace quarn::platform::http {
namespace {

std::string Read(const std::string& path) { return ReadFile(path).value_or(""); }

TEST(TlsTest, PoolsAndKeyPairs) {
  testing::TlsFixtures fx;
  ASSERT_TRUE(fx.ok());

  std::shared_ptr<CertPool> pool = CertPool::New();
  EXPECT_FALSE(pool->AppendCertsFromPEM("no certificates here"));
  EXPECT_FALSE(pool->AppendCertsFromPEM(Read(fx.ClientKey())));
  EXPECT_TRUE(pool->AppendCertsFromPEM(Read(fx.CaCert()) + Read(fx.OtherCaCert())));
  EXPECT_EQ(pool->AddedCount(), 2u);

  struct Case {
    std::string key;
    std::string cert;
    bool ok;
  };
  const Case cases[] = {
      {fx.ClientKey(), fx.ClientCert(), true},
      {fx.ClientKeyDekInfo(), fx.ClientCert(), false},         // never decrypted here
      {fx.ClientKeyPkcs8Encrypted(), fx.ClientCert(), false},  // never decrypted here
      {fx.ServerKey(), fx.ClientCert(), false},                // another key
      {fx.ClientKey(), fx.ClientKey(), false},                 // no certificate
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<ClientCertificate>> got =
        ClientCertificate::FromPEM(Read(c.cert), Read(c.key));
    EXPECT_EQ(got.has_value(), c.ok) << c.key << " " << c.cert;
    if (!got) {
      EXPECT_TRUE(got.error().message().starts_with("tls: ")) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace quarn::platform::http
