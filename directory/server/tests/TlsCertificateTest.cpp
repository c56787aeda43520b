// The service's self-signed certificate and its fingerprints, checked against what the openssl
// command line tool reads from the same files.

#include "directory/server/TlsCertificate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "directory/server/tests/TlsTestSupport.h"
#include "testsupport/PostgresServer.h"

namespace {

using testsupport::RunCommand;
using tlstest::ReadFile;
using tlstest::TempDir;

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

// What openssl says of a certificate file: the command's output after `openssl x509 -in FILE`.
std::string OpensslSays(const std::string& file, const std::string& rest) {
    std::string out;
    EXPECT_EQ(RunCommand("openssl x509 -in '" + file + "' " + rest, &out), 0) << rest;
    return Trimmed(out);
}

TEST(TlsCertificate, SelfSignedCertificateHasTheFingerprintsOpensslComputes) {
    TempDir dir;
    TlsKeyPair pair;
    std::string error;
    ASSERT_TRUE(MakeSelfSigned("127.0.0.1", &pair, &error)) << error;
    const std::string file = dir.File("c.pem");
    tlstest::WriteFile(file, pair.certificatePem);
    TlsFingerprints f;
    ASSERT_TRUE(CertificateFingerprints(pair.certificatePem, &f, &error)) << error;

    EXPECT_EQ("sha256 Fingerprint=" + f.certificate,
              OpensslSays(file, "-noout -fingerprint -sha256"));
    EXPECT_EQ("sha256//" + OpensslSays(file,
                                       "-pubkey -noout | openssl pkey -pubin -outform der "
                                       "| openssl dgst -sha256 -binary | base64"),
              f.publicKeyPin);
    EXPECT_EQ(f.certificate.size(), 32u * 3 - 1);
    // A server certificate for that address, signed by its own P-256 key, good for years.
    const std::string text = OpensslSays(file, "-noout -text");
    EXPECT_NE(text.find("Subject: CN = 127.0.0.1"), std::string::npos) << text;
    EXPECT_NE(text.find("IP Address:127.0.0.1"), std::string::npos) << text;
    EXPECT_NE(text.find("prime256v1"), std::string::npos) << text;
    EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
    EXPECT_EQ(OpensslSays(file, "-noout -checkend 283824000"), "Certificate will not expire");
    std::string out;
    EXPECT_EQ(RunCommand("openssl verify -CAfile '" + file + "' '" + file + "' 2>&1", &out), 0)
        << out;
}

TEST(TlsCertificate, NamesGetDnsEntriesAndEveryCertificateHasAKeyOfItsOwn) {
    TempDir dir;
    TlsKeyPair a;
    TlsKeyPair b;
    std::string error;
    ASSERT_TRUE(MakeSelfSigned("directory.example.org", &a, &error)) << error;
    ASSERT_TRUE(MakeSelfSigned("directory.example.org", &b, &error)) << error;
    tlstest::WriteFile(dir.File("a.pem"), a.certificatePem);
    EXPECT_NE(OpensslSays(dir.File("a.pem"), "-noout -ext subjectAltName")
                  .find("DNS:directory.example.org"),
              std::string::npos);
    TlsFingerprints fa;
    TlsFingerprints fb;
    ASSERT_TRUE(CertificateFingerprints(a.certificatePem, &fa, &error));
    ASSERT_TRUE(CertificateFingerprints(b.certificatePem, &fb, &error));
    EXPECT_NE(fa.publicKeyPin, fb.publicKeyPin);
    EXPECT_NE(a.keyPem, b.keyPem);

    // A name that would add entries of its own to the certificate is refused; so is a text
    // without a certificate.
    EXPECT_FALSE(MakeSelfSigned("a.example,DNS:b.example", &a, &error));
    EXPECT_FALSE(CertificateFingerprints(a.keyPem, &fa, &error));
    EXPECT_FALSE(CertificateFingerprints("", &fa, &error));
}

TEST(TlsCertificate, SelfSignedFilesAreMadeOnceWithTheKeyForItsOwnerOnly) {
    TempDir dir;
    TlsFiles files;
    std::string error;
    ASSERT_TRUE(SelfSignedFiles(dir.path(), "zorvo-directory", &files, &error)) << error;
    EXPECT_TRUE(files.made);
    EXPECT_EQ(files.certificate, dir.File("directory-tls.crt"));
    struct stat st {};
    ASSERT_EQ(stat(files.key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string certificate = ReadFile(files.certificate);
    const std::string key = ReadFile(files.key);
    EXPECT_NE(key.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

    ASSERT_TRUE(SelfSignedFiles(dir.path(), "other-name", &files, &error)) << error;
    EXPECT_FALSE(files.made);
    EXPECT_EQ(ReadFile(files.certificate), certificate);
    EXPECT_EQ(ReadFile(files.key), key);

    // A key whose certificate went missing is not replaced behind the operator's back.
    ASSERT_EQ(unlink(files.certificate.c_str()), 0);
    EXPECT_FALSE(SelfSignedFiles(dir.path(), "zorvo-directory", &files, &error));
    EXPECT_NE(error.find("remove both"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(files.key), key);
}

}  // namespace
