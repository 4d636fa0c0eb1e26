#include "shell/app_address.h"

#include <gtest/gtest.h>

namespace vm::desktop {
namespace {

TEST(AppAddressTest, OnlyTheAppsOwnAuthorityGivesARequestPath) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"vaultmere://localhost/index.html", "/index.html"},
      {"vaultmere://localhost", "/"},
      {"vaultmere://localhost/", "/"},
      {"vaultmere://localhost?x=1", "/?x=1"},
      {"vaultmere://localhost/a/b.js?v=2&w=%20", "/a/b.js?v=2&w=%20"},
      {"vaultmere://localhost/index.html#/settings", "/index.html"},
      {"vaultmere://localhost#top", "/"},
      {"VAULTMERE://LocalHost/Index.html", "/Index.html"},
      // User information, in any form.
      {"vaultmere://user:pass@localhost/index.html", std::nullopt},
      {"vaultmere://user@localhost/index.html", std::nullopt},
      {"vaultmere://@localhost/", std::nullopt},
      {"vaultmere://localhost@evil.example/", std::nullopt},
      // Another authority.
      {"vaultmere://localhost:80/index.html", std::nullopt},
      {"vaultmere://localhost:/index.html", std::nullopt},
      {"vaultmere://localhost.evil.example/", std::nullopt},
      {"vaultmere://127.0.0.1/index.html", std::nullopt},
      {"vaultmere:///index.html", std::nullopt},
      {"vaultmere://localhost\\@evil/", std::nullopt},
      {"vaultmere://localhost%40evil/", std::nullopt},
      // Another scheme, or none.
      {"vaultmere:localhost/index.html", std::nullopt},
      {"vaultmere:/localhost/index.html", std::nullopt},
      {"http://localhost/index.html", std::nullopt},
      {"blob:vaultmere://localhost/1234", std::nullopt},
      {"/index.html", std::nullopt},
      {"", std::nullopt},
      // Bytes an address cannot hold as they are.
      {"vaultmere://localhost/a b", std::nullopt},
      {"vaultmere://localhost/a\tb", std::nullopt},
      {std::string("vaultmere://localhost/a\0b", 25), std::nullopt},
      {"vaultmere://localhost/\x7f", std::nullopt},
      {"vaultmere://localhost/caf\xc3\xa9", std::nullopt},
      {" vaultmere://localhost/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app_address(c.uri), c.path) << c.uri;
}

}  // namespace
}  // namespace vm::desktop
