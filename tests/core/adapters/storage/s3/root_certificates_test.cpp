/*
 * Checks the built-in table of DER root certificates and the PEM text made from it. The first test
 * parses each table entry with OpenSSL, the second decodes the bundle and compares it with the
 * table byte by byte, and the third gives pem_bundle chosen lengths that hit the edges of its line
 * wrapping.
 */
#include "adapters/storage/s3/root_certificates.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sstream>
#include <vector>

#include "api_types/base64.h"

namespace vm::s3 {
namespace {

// Splits at line feeds and drops them. At the end start is one past the last line feed, so it
// equals the text size only if the text is empty or ends in a line feed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "text after the last line feed";
  return lines;
}

TEST(RootCertificates, TheTableHoldsSelfSignedCaCertificates) {
  ASSERT_GE(BUILTIN_ROOT_CERTIFICATES.size(), 100u);
  for (std::size_t i = 0; i < BUILTIN_ROOT_CERTIFICATES.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& der = BUILTIN_ROOT_CERTIFICATES[i];
    const unsigned char* p = der.data();
    // d2i_X509 moves p past what it parsed, so p has to land exactly on the end of the entry; a
    // smaller p means extra bytes.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(p, der.data() + der.size()) << "bytes after the certificate";
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(X509_check_ca(cert), 1);
    X509_free(cert);
  }
}

TEST(RootCertificates, TheBundleHasOneBlockPerRootIn76ColumnLines) {
  std::string bundle = builtin_pem_bundle();
  EXPECT_EQ(bundle.find('\r'), std::string::npos);
  auto lines = lines_of(bundle);
  std::size_t index = 0;
  std::string b64;
  bool inside = false;
  for (const auto& line : lines) {
    ASSERT_FALSE(line.empty()) << "blank line";
    ASSERT_LE(line.size(), 76u);
    if (line == "-----BEGIN CERTIFICATE-----") {
      ASSERT_FALSE(inside);
      inside = true;
      b64.clear();
    } else if (line == "-----END CERTIFICATE-----") {
      ASSERT_TRUE(inside);
      inside = false;
      // Checked before index++ reads the table, so a surplus block fails the test instead of
      // reading past the end. Missing blocks show up in the final count.
      ASSERT_LT(index, BUILTIN_ROOT_CERTIFICATES.size());
      auto der = base64_decode_strict(b64);
      ASSERT_TRUE(der.has_value()) << der.error();
      const auto& expected = BUILTIN_ROOT_CERTIFICATES[index++];
      EXPECT_TRUE(std::equal(der->begin(), der->end(), expected.begin(), expected.end())) << "block " << index;
    } else {
      ASSERT_TRUE(inside) << "text between blocks";
      b64 += line;
    }
  }
  EXPECT_FALSE(inside);
  EXPECT_EQ(index, BUILTIN_ROOT_CERTIFICATES.size());
}

TEST(RootCertificates, LastLinesArePaddedOrFullWithoutBlankLines) {
  struct Case {
    std::size_t der_size;
    std::string last_line_tail;
    std::size_t last_line_size;
  };
  // 57 bytes are exactly one full line; 58 and 59 leave "==" and "=" fill.
  for (const Case& c : {Case{57, "", 76}, Case{58, "==", 4}, Case{59, "=", 4}, Case{114, "", 76}}) {
    SCOPED_TRACE(c.der_size);
    std::vector<std::uint8_t> der(c.der_size, 0xAB);
    std::span<const std::uint8_t> one[] = {der};
    auto lines = lines_of(pem_bundle(one));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(lines.back(), "-----END CERTIFICATE-----");
    const std::string& last = lines[lines.size() - 2];
    EXPECT_EQ(last.size(), c.last_line_size);
    EXPECT_TRUE(last.ends_with(c.last_line_tail));
    if (c.last_line_tail.empty()) {
      EXPECT_NE(last.back(), '=');
    }
    // Two marker lines plus the base64 lines, rounded up: 58 bytes give 2 + 114 / 57 = 4, and 57
    // bytes give 2 + 113 / 57 = 3.
    EXPECT_EQ(lines.size(), 2 + (c.der_size + 56) / 57);
  }
}

}  // namespace
}  // namespace vm::s3
