// The Microsoft double's Graph endpoints over real HTTP: App Folder items by encoded path,
// content up and down (also through the download redirect), deletes, $select, children
// pages with absolute next links on the Graph or a foreign origin, bearer checks, and upload
// sessions (fragments in order and in multiples of 320 KiB, the file made at the last, DELETE).
#include "doubles/microsoft/microsoft_double.h"

#include "checks_support.h"

namespace vm::test {
namespace {

using checks::bearer;
using checks::json_of;
using checks::send;

// GoogleTest builds a new fixture object for each test, so items, tokens and settings of the
// double never carry over from one test to the next.
class MicrosoftGraphDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    ms.start();
    token = ms.issue_access_token();
  }

  // `raw` is appended untouched, so tests do their own percent-encoding and can also send
  // malformed paths. An empty string addresses the App Folder itself.
  std::string at(const std::string& raw) const { return ms.graph_base_url() + "/me/drive/special/approot" + raw; }
  // Adds the bearer to whatever URL it is given, including foreign and download hosts, and several
  // tests rely on that. Use send() directly for a request without a token.
  http::Response call(const std::string& method, const std::string& url, std::string body = "") {
    auto headers = bearer(token);
    if (method == "PUT") headers.push_back({"Content-Type", "application/octet-stream"});
    return send({.method = method, .url = url, .headers = headers, .body = std::move(body)});
  }

  // Every name of a children listing, following next links from `url`.
  std::vector<std::string> list_all(std::string url, std::vector<std::string>* links = nullptr) {
    std::vector<std::string> names;
    // The cap of 20 pages ends the walk if next links ever led in a circle.
    for (int pages = 0; !url.empty() && pages < 20; ++pages) {
      auto r = call("GET", url);
      EXPECT_EQ(r.status, 200) << url << " " << r.body;
      auto page = json_of(r);
      for (const auto& item : page["value"]) names.push_back(item["name"]);
      // A last page has no next link, so the default "" ends the loop. `links` receives only links
      // that were present, which makes it one shorter than the number of pages.
      url = page.value("@odata.nextLink", "");
      if (links && !url.empty()) links->push_back(url);
    }
    return names;
  }

  MicrosoftDouble ms;
  std::string token;
};

TEST_F(MicrosoftGraphDouble, ContentGoesUpAndDownByEncodedPath) {
  // The length 8 is given because the text starts with a NUL byte, at which a plain conversion
  // from the literal would stop. NUL and 0xff also show that content is handled as bytes, not as
  // text.
  const std::string bytes = std::string("\0\xff chunk", 8) + std::string(100000, 'q');
  // The name decodes to "a:b%cé+=@~": %3A is a colon, %25 a percent sign and %C3%A9 the two bytes
  // of é. The plus stays a plus, since it means a space only in form data.
  auto created = call("PUT", at(":/vaultmere/u%201/a%3Ab%25c%C3%A9+=@~:/content"), bytes);
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(json_of(created)["name"], "a:b%cé+=@~");
  // The double's own accessors take the decoded path, unlike at().
  auto stored = ms.item("vaultmere/u 1/a:b%cé+=@~");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content, bytes);
  // The same path again answers 200 instead of 201, because the item exists and its content is
  // replaced. The size of 2 below is that of "v2".
  EXPECT_EQ(call("PUT", at(":/vaultmere/u%201/a%3Ab%25c%C3%A9+=@~:/content"), "v2").status, 200);

  auto got = call("GET", at(":/vaultmere/u%201/a%3Ab%25c%C3%A9+=@~:/content"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "v2");
  auto meta = call("GET", at(":/vaultmere/u%201/a%3Ab%25c%C3%A9+=@~"));
  EXPECT_EQ(meta.status, 200);
  EXPECT_EQ(json_of(meta)["size"], 2);
  EXPECT_EQ(json_of(call("GET", at("")))["id"], ms.app_folder_id());

  // In turn: an empty segment, a bare colon inside a name, an encoded slash inside a name, an
  // unknown action after the path, and an escape that is not hex.
  for (const std::string raw :
       {":/vaultmere//x:/content", ":/vaultmere/a:b:/content", ":/a%2Fb:/content", ":/x:/bogus", ":/a%zz:/content"}) {
    auto r = call("PUT", at(raw), "x");
    EXPECT_EQ(r.status, 400) << raw;
    EXPECT_EQ(json_of(r)["error"]["code"], "invalidRequest") << raw;
  }
  // The three are the folders "vaultmere" and "u 1" and the one file. The App Folder itself is not
  // counted.
  EXPECT_EQ(ms.items().size(), 3u) << "refused requests store nothing";
}

TEST_F(MicrosoftGraphDouble, MissingItemsConflictsAndDeletes) {
  ms.put_file("vaultmere/u1/h1", "a");
  ms.put_file("vaultmere/u1/h2", "b");
  struct Case {
    std::string method;
    std::string raw;
    long status;
  };
  // The order matters: the cases run against one store, h1 is there for the earlier ones, its
  // second DELETE finds nothing, and the last row removes the top folder with all that is left.
  std::vector<Case> cases = {
      {"GET", ":/vaultmere/u1/none:/content", 404},
      {"GET", ":/vaultmere/u1/none", 404},
      {"DELETE", ":/vaultmere/u1/none", 404},
      {"PUT", ":/vaultmere/u1:/content", 409},       // a folder stands there
      {"PUT", ":/vaultmere/u1/h1/x:/content", 409},  // a file stands where a folder is needed
      {"GET", ":/vaultmere/u1/h1:/children", 400},
      {"GET", ":/vaultmere/u1:/content", 400},
      {"DELETE", ":/vaultmere/u1/h1", 204},
      {"DELETE", ":/vaultmere/u1/h1", 404},
      {"DELETE", ":/vaultmere", 204},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.method, at(c.raw), "x").status, c.status) << c.method << " " << c.raw;
  // h2 was never deleted by name. It is gone because its folder was.
  EXPECT_EQ(json_of(call("GET", at(":/vaultmere/u1/h2")))["error"]["code"], "itemNotFound");
  EXPECT_TRUE(ms.items().empty());
}

TEST_F(MicrosoftGraphDouble, SelectLimitsTheReplyAndUnknownParametersAreRefused) {
  ms.put_file("vaultmere-restored/u1/Docs/My File.txt", "x");
  std::string item = at(":/vaultmere-restored/u1/Docs/My%20File.txt");
  // The dollar sign may come encoded or plain, and both must be read as the same parameter.
  for (const std::string query : {"?%24select=webUrl", "?$select=webUrl"}) {
    auto j = json_of(call("GET", item + query));
    // One selected field plus @odata.context makes two. Selecting id and name below makes three in
    // the same way.
    EXPECT_EQ(j.size(), 2u) << j.dump();
    EXPECT_TRUE(j.contains("@odata.context"));
    EXPECT_TRUE(j["webUrl"].is_string());
  }
  EXPECT_EQ(json_of(call("GET", item + "?$select=id,name")).size(), 3u);
  // The refusals are an unknown field, a name without its dollar sign, a parameter given twice,
  // and parameters that these endpoints do not take.
  EXPECT_EQ(call("GET", item + "?$select=bogus").status, 400);
  EXPECT_EQ(call("GET", item + "?select=webUrl").status, 400);
  EXPECT_EQ(call("GET", item + "?$select=webUrl&$select=id").status, 400);
  EXPECT_EQ(call("GET", at(":/vaultmere-restored/u1:/children?$top=5")).status, 400);
  EXPECT_EQ(call("PUT", at(":/vaultmere-restored/u1/n:/content?@microsoft.graph.conflictBehavior=fail"), "x").status,
            400);
}

TEST_F(MicrosoftGraphDouble, ChildrenPagesCarryAbsoluteNextLinksOnTheChosenOrigin) {
  for (int i = 0; i < 5; ++i) ms.put_file("vaultmere/u 1/h" + std::to_string(i), "x");
  ms.add_folder("vaultmere/u 1/sub");
  // Five files and one folder in pages of two make three pages, and so two next links.
  ms.set_children_page_size(2);
  std::vector<std::string> links;
  EXPECT_EQ(list_all(at(":/vaultmere/u%201:/children"), &links),
            (std::vector<std::string>{"h0", "h1", "h2", "h3", "h4", "sub"}));
  ASSERT_EQ(links.size(), 2u);
  for (const auto& link : links) EXPECT_TRUE(link.starts_with(ms.graph_base_url() + "/me/drive/items/")) << link;
  // A next link answers only for its folder.
  std::string token_part = links[0].substr(links[0].find("$skiptoken="));
  EXPECT_EQ(
      call("GET", ms.graph_base_url() + "/me/drive/items/" + ms.app_folder_id() + "/children?" + token_part).status,
      400);

  ms.set_next_link_origin(MicrosoftDouble::NextLinkOrigin::Foreign);
  // list_all() appends to the vector, so the links of the first walk must go before the count is
  // checked again.
  links.clear();
  EXPECT_EQ(list_all(at(":/vaultmere/u%201:/children"), &links).size(), 6u);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_TRUE(links[0].starts_with(ms.foreign_origin() + "/v1.0/me/drive/items/")) << links[0];
  auto leaked = ms.foreign_server().requests();
  // The first page still comes from Graph. Only pages two and three are fetched through foreign
  // links, hence two requests there.
  ASSERT_EQ(leaked.size(), 2u);
  EXPECT_EQ(leaked[0].header("Authorization"), "Bearer " + token) << "the foreign host sees what a client sends it";

  EXPECT_EQ(call("GET", at(":/vaultmere/nobody:/children")).status, 404);
}

TEST_F(MicrosoftGraphDouble, ContentRedirectLeadsToADownloadHostThatRefusesBearers) {
  ms.put_file("vaultmere/u1/h", "payload");
  ms.set_content_redirect(true);
  auto r = call("GET", at(":/vaultmere/u1/h:/content"));
  ASSERT_EQ(r.status, 302);
  std::string location(r.header("location").value_or(""));
  EXPECT_TRUE(location.starts_with(ms.download_origin() + "/download/")) << location;
  // call() sends the bearer and is refused, while the same address without it delivers the
  // content.
  EXPECT_EQ(call("GET", location).status, 401);
  auto plain = send({.url = location});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "payload");

  // libcurl does not carry the Authorization header across to another host:port.
  auto following = http::HttpClient::create({.follow_redirects = true}).value();
  auto followed = following->send({.url = at(":/vaultmere/u1/h:/content"), .headers = bearer(token)});
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "payload");
  // The newest request on the download server is the one the client made after the redirect, so
  // this looks at the headers that really arrived there.
  EXPECT_FALSE(ms.download_server().requests().back().header("Authorization"));
  following.reset();

  // The download address is bound to the stored item, so it stops working when the item is
  // removed.
  ms.remove("vaultmere/u1/h");
  EXPECT_EQ(send({.url = location}).status, 404);
}

TEST_F(MicrosoftGraphDouble, GraphNeedsAValidTokenWithAFilesScope) {
  // A second token next to the fixture's own. It must still give 200 after the first is revoked,
  // which shows that revoking one leaves the others alone.
  std::string other = ms.issue_access_token();
  // This token is valid but grants nothing on files, so it gets 403, whereas an absent or revoked
  // one gets 401.
  std::string no_files = ms.issue_access_token(std::vector<std::string>{"openid", "offline_access"});
  ms.revoke_access_token(token);
  struct Case {
    std::vector<http::Header> headers;
    long status;
  };
  std::vector<Case> cases = {{{}, 401}, {bearer(token), 401}, {bearer(no_files), 403}, {bearer(other), 200}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = send({.url = at(""), .headers = cases[i].headers});
    EXPECT_EQ(r.status, cases[i].status) << i;
    if (r.status == 401) {
      EXPECT_EQ(json_of(r)["error"]["code"], "InvalidAuthenticationToken");
      EXPECT_TRUE(r.header("www-authenticate"));
    }
  }
  ms.revoke_all_access_tokens();
  EXPECT_EQ(send({.url = at(""), .headers = bearer(other)}).status, 401);
}

TEST_F(MicrosoftGraphDouble, UploadSessionsTakeFragmentsInOrderAndMakeTheFileOnlyAtTheLast) {
  constexpr std::size_t kUnit = 320 * 1024;
  auto opened = call("POST", at(":/vaultmere/u1/big:/createUploadSession"), "{}");
  ASSERT_EQ(opened.status, 200) << opened.body;
  std::string upload = json_of(opened)["uploadUrl"];
  EXPECT_TRUE(upload.starts_with(ms.graph_base_url() + "/upload/sessions/")) << upload;
  EXPECT_TRUE(json_of(opened).contains("expirationDateTime"));
  // Range and body size are passed separately so that a step can make them disagree. No token is
  // sent by default, because the upload address itself grants access and a bearer is refused.
  auto fragment = [&](const std::string& range, std::size_t size, bool with_token = false) {
    std::vector<http::Header> headers{{"Content-Range", range}};
    if (with_token) headers.push_back(bearer(token).front());
    return send({.method = "PUT", .url = upload, .headers = headers, .body = std::string(size, 'f')});
  };
  // The total is 2 * 327680 + 7 = 655367 bytes: two full units and a rest of 7.
  const std::string total = "/" + std::to_string(2 * kUnit + 7);
  // The steps share one session and depend on their order. The four refusals at the start must
  // leave it unchanged, or the fifth step could not begin at byte 0. The two accepted fragments
  // move the next expected byte to 327680 and then to 655360. The step between them with total
  // 9999999 contradicts the total already announced.
  const struct {
    std::string range;
    std::size_t size;
    bool with_token;
    long status;
    std::string next;  // nextExpectedRanges of a 202
  } steps[] = {
      {"bytes 0-" + std::to_string(kUnit - 1) + total, kUnit, true, 401, ""},  // pre-authenticated
      {"bytes 0-99" + total, 100, false, 400, ""},                             // not a multiple of 320 KiB
      {"bytes 0-" + std::to_string(kUnit - 1) + "/1", kUnit, false, 400, ""},  // past its own total
      {"bytes 0-" + std::to_string(kUnit) + total, kUnit, false, 400, ""},     // range and body differ
      {"bytes 0-" + std::to_string(kUnit - 1) + total, kUnit, false, 202, std::to_string(kUnit) + "-"},
      {"bytes 0-" + std::to_string(kUnit - 1) + total, kUnit, false, 416, ""},  // again: out of order
      {"bytes " + std::to_string(kUnit) + "-" + std::to_string(2 * kUnit - 1) + "/9999999", kUnit, false, 400, ""},
      {"bytes " + std::to_string(kUnit) + "-" + std::to_string(2 * kUnit - 1) + total, kUnit, false, 202,
       std::to_string(2 * kUnit) + "-"},
  };
  for (const auto& step : steps) {
    auto r = fragment(step.range, step.size, step.with_token);
    EXPECT_EQ(r.status, step.status) << step.range << " " << r.body;
    if (step.status == 202) {
      EXPECT_EQ(json_of(r)["nextExpectedRanges"], checks::Json::array({step.next})) << step.range;
    }
    EXPECT_FALSE(ms.item("vaultmere/u1/big")) << "made before the last fragment";
  }
  // Bytes 655360 to 655366. Only the fragment that completes the file may have a size that is not
  // a multiple of 320 KiB.
  auto last = fragment("bytes " + std::to_string(2 * kUnit) + "-" + std::to_string(2 * kUnit + 6) + total, 7);
  EXPECT_EQ(last.status, 201) << last.body;
  EXPECT_EQ(json_of(last)["name"], "big");
  EXPECT_EQ(ms.item("vaultmere/u1/big")->content, std::string(2 * kUnit + 7, 'f'));
  EXPECT_TRUE(ms.upload_session_paths().empty());
  // The range is consistent in itself, so 404 can only come from the session being gone.
  EXPECT_EQ(fragment("bytes 0-6/7", 7).status, 404) << "a finished session took more";
}

TEST_F(MicrosoftGraphDouble, ADeletedUploadSessionIsForgottenWithItsBytes) {
  ms.put_file("vaultmere/u1/f", "old");
  auto opened = call("POST", at(":/vaultmere/u1/f:/createUploadSession"), "{}");
  std::string upload = json_of(opened)["uploadUrl"];
  // 327680 of 327690 bytes arrive, so the session is open and 10 bytes short of replacing the
  // file.
  EXPECT_EQ(send({.method = "PUT",
                  .url = upload,
                  .headers = {{"Content-Range", "bytes 0-327679/327690"}},
                  .body = std::string(327680, 'n')})
                .status,
            202);
  EXPECT_EQ(send({.method = "DELETE", .url = upload}).status, 204);
  EXPECT_TRUE(ms.upload_session_paths().empty());
  // These are exactly the missing 10 bytes. Had the session survived the DELETE, they would have
  // completed the upload and replaced "old".
  EXPECT_EQ(send({.method = "PUT",
                  .url = upload,
                  .headers = {{"Content-Range", "bytes 327680-327689/327690"}},
                  .body = std::string(10, 'n')})
                .status,
            404);
  EXPECT_EQ(ms.item("vaultmere/u1/f")->content, "old");
  EXPECT_EQ(call("GET", at(":/vaultmere/u1/f:/createUploadSession")).status, 400);
}

}  // namespace
}  // namespace vm::test
