#include "hlp/SSLContext.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>

#include <openssl/ssl.h>

#include "common/KroStatus.h"
#include "tests/platform/hlp/HttpTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using kro::test::LiveServer;
using kro::test::TestClient;

class TlsServerTests : public testing::Test {
 protected:
  void SetUp() override {
    pem_ = kro::test::SelfSignedPem();
    ASSERT_FALSE(pem_.empty());
    pemFile_ = dir_.Write("ssl_cert.pem", pem_).string();
  }

  // A client that verifies nothing and speaks at most `maxVersion`. Its own floor is lowered
  // as far as OpenSSL goes, so that any refusal of an old version is the server's.
  static boost::asio::ssl::context Client(int maxVersion) {
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    context.set_verify_mode(boost::asio::ssl::verify_none);
    SSL_CTX_set_security_level(context.native_handle(), 0);
    SSL_CTX_set_cipher_list(context.native_handle(), "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(context.native_handle(), maxVersion);
    return context;
  }

  kro::test::TempDir dir_;
  std::string pem_;
  std::string pemFile_;
};

TEST_F(TlsServerTests, UseCertificateNeedsChainAndKeyAndKeepsTheLastGoodOne) {
  const std::string certificateOnly = pem_.substr(0, pem_.find("-----BEGIN PRIVATE KEY"));
  struct Case {
    const char* name;
    std::string file;
    long status;
  };
  const Case cases[] = {
      {"missing file", (dir_.Path() / "absent.pem").string(), kro::status::FileOpenFailed},
      {"not PEM", dir_.Write("junk.pem", "not a certificate").string(), kro::status::MalformedData},
      {"no key", dir_.Write("cert.pem", certificateOnly).string(), kro::status::MalformedData},
      {"chain and key", pemFile_, kro::status::Ok},
      {"not PEM after a good one", (dir_.Path() / "junk.pem").string(), kro::status::MalformedData},
  };
  hlp::SSLContext context;
  bool loaded = false;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(context.UseCertificate(row.file), row.status);
    loaded = loaded || row.status == kro::status::Ok;
    EXPECT_EQ(context.HasCertificate(), loaded);
  }
}

TEST_F(TlsServerTests, ServesTls12AndNewerBesidePlainPorts) {
  struct Case {
    const char* name;
    int maxVersion;
    bool served;
  };
  const Case cases[] = {
      {"TLS 1.1", TLS1_1_VERSION, false},
      {"TLS 1.2", TLS1_2_VERSION, true},
      {"TLS 1.3", TLS1_3_VERSION, true},
  };
  hlp::SSLContext tls;
  ASSERT_EQ(tls.UseCertificate(pemFile_), 0);
  // OpenSSL's security level alone would refuse TLS 1.1 here; lowered, the server's own
  // protocol floor is what must refuse it.
  SSL_CTX_set_security_level(tls.Native().native_handle(), 0);
  LiveServer live("0s,0", &tls);
  ASSERT_EQ(live.StartStatus(), 0);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto context = Client(row.maxVersion);
    TestClient client(live.Port(0), &context);
    EXPECT_EQ(client.Connected(), row.served);
    if (row.served) {
      ASSERT_TRUE(client.Send("GET /secure HTTP/1.1\r\n\r\n"));
      const auto answer = client.ReadAnswer();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body(), "GET /secure ");
    }
  }

  TestClient plain(live.Port(1));
  ASSERT_TRUE(plain.Send("GET /plain HTTP/1.1\r\n\r\n"));
  const auto answer = plain.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "GET /plain ");

  // Plain HTTP on the TLS port fails the handshake and is closed, not left hanging.
  TestClient confused(live.Port(0));
  ASSERT_TRUE(confused.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(confused.ClosedByServer());
}

}  // namespace
