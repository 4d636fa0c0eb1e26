/*
 * Checks the escaping of query and form text and the reduction of a URL to scheme, host and port
 * in a form that can be compared as text.
 */
#include "adapters/http/url.h"

#include <gtest/gtest.h>

namespace vm::http {
namespace {

TEST(Url, EncodesQueryAndFormText) {
  EXPECT_EQ(percent_encode("a b/c:d~e-f_g.h%"), "a%20b%2Fc%3Ad~e-f_g.h%25");
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
  // A form writes a space as + where percent_encode writes %20.
  EXPECT_EQ(form_encode({{"scope", "a b"}, {"redirect_uri", "http://x/y"}}),
            "scope=a+b&redirect_uri=http%3A%2F%2Fx%2Fy");
}

TEST(Url, OriginOfAUrlComparesAsWritten) {
  EXPECT_EQ(url_origin("https://Graph.Microsoft.com/v1.0/me?x=1").value(), "https://graph.microsoft.com");
  EXPECT_EQ(url_origin("HTTPS://graph.microsoft.com:443/x").value(), "https://graph.microsoft.com");
  EXPECT_EQ(url_origin("http://127.0.0.1:8080/a").value(), "http://127.0.0.1:8080");
  EXPECT_EQ(url_origin("http://127.0.0.1:80/a").value(), "http://127.0.0.1");
  // A host that merely begins with the expected one is a different origin, so a prefix match would
  // not do.
  EXPECT_NE(url_origin("https://graph.microsoft.com.evil.example/v1.0").value(), "https://graph.microsoft.com");
  EXPECT_NE(url_origin("https://user@evil.example/x").value(), "https://user@evil.example");
  EXPECT_FALSE(url_origin("ftp://graph.microsoft.com/").has_value());
  EXPECT_FALSE(url_origin("not a url").has_value());
}

}  // namespace
}  // namespace vm::http
