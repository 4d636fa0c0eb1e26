// The Google double's Drive endpoints over real HTTP: bearer checks, the strict search
// language, paging, partial replies, multipart, media and resumable uploads, downloads and
// deletes.
#include "doubles/google/google_double.h"

#include "checks_support.h"

namespace vm::test {
namespace {

using checks::bearer;
using checks::encode_pairs;
using checks::json_of;
using checks::send;

// Held as a std::string so that queries and JSON bodies can be joined with +.
const std::string kFolder(kDriveFolderMimeType);

// Google Test builds a new fixture for each test, so every test starts with its own server, an
// empty drive and a fresh token. Tests usually prepare items directly through `g`, act over HTTP
// with the helpers, and then look at `g` again to see what was really stored.
class GoogleDriveDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    g.start();
    token = g.issue_access_token();
  }

  // The suffix goes between the path and the query: "/abc" with alt=media gives
  // ".../files/abc?alt=media". An empty query adds no "?", so a caller can append one by hand.
  std::string files_url(const FormPairs& query = {}, const std::string& suffix = "") const {
    return g.drive_api_base_url() + "/drive/v3/files" + suffix + (query.empty() ? "" : "?" + encode_pairs(query));
  }
  http::Response get(const std::string& url) { return send({.url = url, .headers = bearer(token)}); }

  // Names of the files a search finds, in reply order.
  std::vector<std::string> names(const std::string& q) {
    // Only one reply is read and no page token is asked for, so a search made through this helper
    // must fit on one page.
    auto r = get(files_url({{"q", q}, {"fields", "files(name)"}}));
    EXPECT_EQ(r.status, 200) << q << " " << r.body;
    auto reply = json_of(r);
    std::vector<std::string> out;
    for (const auto& f : reply["files"]) out.push_back(f["name"]);
    return out;
  }

  http::Response upload(const std::string& content_type, const std::string& body,
                        const std::string& type = "multipart") {
    // `type` goes into the address as it is, so a test can also send an empty uploadType.
    auto headers = bearer(token);
    headers.push_back({"Content-Type", content_type});
    return send({.method = "POST",
                 .url = g.upload_base_url() + "/upload/drive/v3/files?uploadType=" + type,
                 .headers = headers,
                 .body = body});
  }

  GoogleDouble g;
  std::string token;
};

TEST_F(GoogleDriveDouble, DriveRequestsNeedAValidTokenWithADriveScope) {
  std::string other = g.issue_access_token();
  std::string no_drive = g.issue_access_token(std::vector<std::string>{"openid", "email"});
  // Only the fixture's token is revoked. `other` stays valid, which shows that revoking one token
  // leaves the rest alone.
  g.revoke_access_token(token);
  struct Case {
    std::vector<http::Header> headers;
    long status;
  };
  // A missing, revoked or non-Bearer credential is a 401, while a valid token without a Drive
  // scope is a 403. A client can therefore tell "sign in again" from "ask for more rights". The
  // last case shows that the scheme name is matched without regard to case.
  std::vector<Case> cases = {
      {{}, 401},
      {bearer(token), 401},
      {{{"Authorization", "Basic " + other}}, 401},
      {bearer(no_drive), 403},
      {bearer(other), 200},
      {{{"Authorization", "bearer " + other}}, 200},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = send({.url = files_url(), .headers = cases[i].headers});
    EXPECT_EQ(r.status, cases[i].status) << i;
    if (r.status == 401) {
      EXPECT_EQ(json_of(r)["error"]["code"], 401);
      EXPECT_TRUE(r.header("www-authenticate").has_value());
    }
  }
  // The 403 is checked apart from the loop because its reason is what separates a missing scope
  // from other refusals.
  EXPECT_EQ(json_of(send({.url = files_url(), .headers = bearer(no_drive)}))["error"]["errors"][0]["reason"],
            "insufficientPermissions");
  EXPECT_FALSE(g.access_token_valid(token));
  EXPECT_TRUE(g.access_token_valid(other));
}

TEST_F(GoogleDriveDouble, SearchShapesFindExactlyTheirMatches) {
  std::string backups = g.add_folder("Vaultmere Backups", "root");
  // The third argument fixes the id, here one with a quote and a backslash, so that a search by
  // parent has to escape the id just as it escapes a name.
  std::string odd_parent = g.add_folder("odd", backups, "id'q\\x");
  std::string app = g.add_folder("vaultmere", backups);
  g.add_file("it's", backups, "1");
  g.add_file("back\\slash", backups, "2");
  // A folder, a file and a trashed file share the name "abc" under one parent. Name alone finds
  // three, trashed = false leaves two, and adding the MIME type leaves one.
  g.add_folder("abc", app);
  g.add_file("abc", app, "3");
  g.set_trashed(g.add_file("abc", app, "4"), true);
  g.add_file("inside", odd_parent, "5");

  struct Case {
    std::string q;
    std::vector<std::string> found;
  };
  // Two levels of escaping meet here. The literal 'it\\'s' is sent as 'it\'s' and means it's;
  // 'back\\\\slash' is sent as 'back\\slash' and means a name with one backslash. The case without
  // spaces around "=" and before "and" must parse too, and since it names no parent it searches
  // the whole drive.
  std::vector<Case> cases = {
      {"name = 'Vaultmere Backups' and mimeType = '" + kFolder + "' and trashed = false", {"Vaultmere Backups"}},
      {"'root' in parents", {"Vaultmere Backups"}},
      {"'" + backups + "' in parents and name = 'it\\'s' and trashed = false", {"it's"}},
      {"'" + backups + "' in parents and name = 'back\\\\slash'", {"back\\slash"}},
      {"'id\\'q\\\\x' in parents", {"inside"}},
      // Trashed items are found unless the query excludes them, as on Drive.
      {"'" + app + "' in parents and name = 'abc'", {"abc", "abc", "abc"}},
      {"'" + app + "' in parents and name = 'abc' and trashed = false", {"abc", "abc"}},
      {"'" + app + "' in parents and trashed = true", {"abc"}},
      {"'" + app + "' in parents and mimeType != '" + kFolder + "' and trashed = false", {"abc"}},
      {"name='abc'and mimeType='" + kFolder + "'", {"abc"}},
      {"name = 'it\\'s' and name = 'abc'", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.q), c.found) << c.q;
}

TEST_F(GoogleDriveDouble, QueriesOutsideTheKnownShapesAreRefused) {
  // Some of these, such as contains, or, and parentheses, are valid on Drive itself. The double
  // refuses them so that a client using a new query shape fails loudly instead of getting a wrong
  // match. 'a\\nb' is sent with a backslash before an n, which is not an accepted escape, and in
  // 'a\\' the escaped quote leaves the string open.
  for (const std::string q :
       {"name = 'x", "name = 'a\\nb'", "name = 'a\\'", "name contains 'x'", "name = 'x' or trashed = false",
        "(name = 'x')", "not trashed = false", "trashed = maybe", "trashed = 'false'", "name != 'x'", "name = x",
        "'id' in parent", "'id' parents", "name = 'x' and", "and name = 'x'", "Name = 'x'",
        "name = 'x' AND trashed = false", "modifiedTime > '2024-01-01'", "name = \"x\""}) {
    auto r = get(files_url({{"q", q}}));
    EXPECT_EQ(r.status, 400) << q;
    // The location shows that the query was refused, not some other part of the request.
    EXPECT_EQ(json_of(r)["error"]["errors"][0]["location"], "q") << q;
  }
}

TEST_F(GoogleDriveDouble, ListingPagesFollowTokensBoundToTheirQuery) {
  std::string folder = g.add_folder("u1", "root");
  // Five files at two per page make pages of 2, 2 and 1. The subfolder is there to be filtered out
  // by the MIME type condition; if it were counted, the names collected would show it.
  for (int i = 0; i < 5; ++i) g.add_file("f" + std::to_string(i), folder, "x");
  g.add_folder("sub", folder);
  std::string q = "'" + folder + "' in parents and mimeType != '" + kFolder + "' and trashed = false";

  std::vector<std::string> seen;
  std::string page_token;
  int pages = 0;
  do {
    FormPairs query{{"q", q}, {"fields", "nextPageToken,files(id,name)"}, {"pageSize", "2"}};
    // The query text is repeated unchanged with each token, because a token is bound to it.
    if (!page_token.empty()) query.emplace_back("pageToken", page_token);
    auto r = get(files_url(query));
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = json_of(r);
    EXPECT_LE(j["files"].size(), 2u);
    for (const auto& f : j["files"]) seen.push_back(f["name"]);
    // The last page has no nextPageToken, so the default "" ends the loop.
    page_token = j.value("nextPageToken", "");
    // Checked on the first page because more pages follow it, so the token is not empty. The loop
    // goes on with the same token afterwards, which also shows that a refused request does not use
    // it up.
    if (pages == 0) {
      // A token answers only the query it was made for.
      auto other = get(files_url({{"q", "'" + folder + "' in parents"}, {"pageToken", page_token}}));
      EXPECT_EQ(other.status, 400);
      EXPECT_EQ(json_of(other)["error"]["errors"][0]["location"], "pageToken");
    }
    ++pages;
  } while (!page_token.empty());
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));

  // 1000 is an allowed page size, yet the server may return fewer: with a cap of 4 the five files
  // give 4 and a token. A client must follow tokens and not take a short page for the last one.
  g.set_page_size_cap(4);
  auto capped = json_of(get(files_url({{"q", q}, {"pageSize", "1000"}})));
  EXPECT_EQ(capped["files"].size(), 4u);
  EXPECT_TRUE(capped.contains("nextPageToken"));
  // The first two values lie just outside the accepted range of 1 to 1000.
  for (const char* bad : {"0", "1001", "x", "-1"})
    EXPECT_EQ(get(files_url({{"q", q}, {"pageSize", bad}})).status, 400) << bad;
}

TEST_F(GoogleDriveDouble, FieldSelectorsShapeReplies) {
  std::string folder = g.add_folder("d", "root");
  std::string file = g.add_file("a", folder, "abc");
  std::string q = "'" + folder + "' in parents";
  // Passing nullopt leaves the parameter out and gets the default reply. That differs from sending
  // it empty, which is refused below.
  auto first = [&](const std::optional<std::string>& fields) {
    FormPairs query{{"q", q}};
    if (fields) query.emplace_back("fields", *fields);
    return json_of(get(files_url(query)));
  };
  // The whole reply is compared, so any key that was not selected, even "kind", would fail the
  // test.
  EXPECT_EQ(first("files(id)"), checks::Json::parse(R"({"files":[{"id":")" + file + R"("}]})"));
  auto full = first(std::nullopt);
  EXPECT_EQ(full["kind"], "drive#fileList");
  EXPECT_EQ(full["files"][0], checks::Json::parse(R"({"kind":"drive#file","id":")" + file +
                                                  R"(","name":"a","mimeType":"application/octet-stream"})"));
  auto link = first("files(id, webViewLink)")["files"][0];
  EXPECT_EQ(link.size(), 2u);
  EXPECT_NE(link["webViewLink"].get<std::string>().find(file), std::string::npos);
  // The size is a JSON string, as Drive sends 64-bit numbers, so a client must not read it as a
  // number.
  EXPECT_EQ(first("files(*)")["files"][0]["size"], "3");

  // In turn: an unknown file field, an unclosed and an extra parenthesis, an unknown top-level
  // field, a sub-selection on a plain value, and an empty selector.
  for (const char* bad : {"files(bogus)", "files(id", "files(id))", "nope", "files(id(name))", ""}) {
    auto r = get(files_url({{"q", q}, {"fields", bad}}));
    EXPECT_EQ(r.status, 400) << bad;
  }
  // For a single file the selector names the file's own fields, without the files(...) wrapper.
  EXPECT_EQ(json_of(get(files_url({}, "/" + file) + "?fields=id,parents")),
            checks::Json::parse(R"({"id":")" + file + R"(","parents":[")" + folder + R"("]})"));
}

TEST_F(GoogleDriveDouble, FolderCreationAndMultipartUploadsStoreWhatWasSent) {
  auto headers = bearer(token);
  headers.push_back({"Content-Type", "application/json; charset=UTF-8"});
  auto made = send(
      {.method = "POST",
       .url = files_url(),
       .headers = headers,
       .body = R"({"mimeType":")" + kFolder + R"(","name":"it's \\ odd","parents":[")" + g.drive_root_id() + R"("]})"});
  ASSERT_EQ(made.status, 200) << made.body;
  std::string folder = json_of(made)["id"];
  auto stored = g.item(folder);
  ASSERT_TRUE(stored);
  // The raw string in the request holds two backslashes, the JSON escape for one; this ordinary
  // literal also means one.
  EXPECT_EQ(stored->name, "it's \\ odd");
  EXPECT_TRUE(stored->is_folder());
  EXPECT_EQ(stored->parents, std::vector<std::string>{g.drive_root_id()});

  // Bytes that look like multipart framing must come back exactly.
  const std::string content = std::string("\0\r\n--b\r\n\xff", 9) + std::string(70000, 'z');
  // Both multipart types must work. The content starts with a NUL, hence its explicit length of 9,
  // and contains "\r\n--b", the beginning of the real delimiter "--b0undary"; a parser that
  // matched a prefix would cut the file there. The 70000 further bytes take it past 64 KiB.
  for (const std::string type : {"multipart/related", "multipart/form-data"}) {
    std::string body =
        "--b0undary\r\nContent-Disposition: form-data; name=\"metadata\"\r\n"
        "Content-Type: application/json\r\n\r\n{\"name\":\"" +
        type + "\",\"parents\":[\"" + folder +
        "\"]}\r\n--b0undary\r\nContent-Disposition: form-data; name=\"file\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        content + "\r\n--b0undary--\r\n";
    auto r = upload(type + "; boundary=b0undary", body);
    ASSERT_EQ(r.status, 200) << type << " " << r.body;
    auto file = g.item(json_of(r)["id"]);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name, type);
    EXPECT_EQ(file->parents, std::vector<std::string>{folder});
    EXPECT_EQ(file->content, content) << type;
    // `item` reads the double directly and makes no request, so the last entry in the log is still
    // this upload.
    EXPECT_EQ(g.server().requests().back().body, body);
  }
  EXPECT_EQ(g.children(folder).size(), 2u);
}

TEST_F(GoogleDriveDouble, MalformedUploadsAreRefusedAndStoreNothing) {
  std::string folder = g.add_folder("d", "root");
  // Builds one part with its opening delimiter but without the closing "--b--". The cases add that
  // themselves, so they can leave it out, drop a part or swap the two.
  auto part = [](const std::string& type, const std::string& body) {
    return "--b\r\nContent-Type: " + type + "\r\n\r\n" + body + "\r\n";
  };
  std::string meta = part("application/json", R"({"name":"x","parents":[")" + folder + R"("]})");
  std::string media = part("application/octet-stream", "data");
  struct Case {
    std::string content_type;
    std::string body;
    std::string type;
    long status;
  };
  // Each case spoils one thing in an otherwise complete upload. The parents "a" and "b" do not
  // exist either, yet the answer is 403 and not 404: the number of parents is checked before they
  // are looked up.
  std::vector<Case> cases = {
      {"multipart/related; boundary=b", meta + media + "--b--", "resumable", 400},
      {"multipart/related; boundary=b", meta + media + "--b--", "", 400},
      {"text/plain; boundary=b", meta + media + "--b--", "multipart", 400},
      {"multipart/related; boundary=b", meta + "--b--", "multipart", 400},
      {"multipart/related; boundary=b", media + meta + "--b--", "multipart", 400},
      {"multipart/related; boundary=b", part("application/json", "{nope") + media + "--b--", "multipart", 400},
      {"multipart/related; boundary=b", meta + media, "multipart", 400},
      {"multipart/related; boundary=b",
       part("application/json", R"({"name":"x","parents":["missing"]})") + media + "--b--", "multipart", 404},
      {"multipart/related; boundary=b",
       part("application/json", R"({"name":"x","parents":["a","b"]})") + media + "--b--", "multipart", 403},
      {"multipart/related; boundary=b", part("application/json", R"({"name":7})") + media + "--b--", "multipart", 400},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(upload(cases[i].content_type, cases[i].body, cases[i].type).status, cases[i].status) << i;
  // Several cases name this folder as the parent, so a file stored in spite of the refusal would
  // show up here.
  EXPECT_TRUE(g.children(folder).empty());
  // orderBy is a real Drive parameter that the double does not take; it is refused rather than
  // silently ignored.
  EXPECT_EQ(get(files_url({{"orderBy", "name"}})).status, 400);
}

TEST_F(GoogleDriveDouble, MediaUpdateReplacesOnlyTheContent) {
  std::string folder = g.add_folder("d", "root");
  std::string file = g.add_file("h1", folder, "old");
  // The body is "new" in every call; just the id and the query vary.
  auto patch = [&](const std::string& id, const std::string& query) {
    auto headers = bearer(token);
    headers.push_back({"Content-Type", "application/octet-stream"});
    return send({.method = "PATCH",
                 .url = g.upload_base_url() + "/upload/drive/v3/files/" + id + query,
                 .headers = headers,
                 .body = "new"});
  };
  // A media update carries no metadata, so the name and the parents must survive it.
  EXPECT_EQ(patch(file, "?uploadType=media").status, 200);
  auto after = g.item(file);
  EXPECT_EQ(after->content, "new");
  EXPECT_EQ(after->name, "h1");
  EXPECT_EQ(after->parents, std::vector<std::string>{folder});
  // The rest are refusals: an unknown id, a missing uploadType, and a folder, which has no content
  // to replace.
  EXPECT_EQ(patch("nope", "?uploadType=media").status, 404);
  EXPECT_EQ(patch(file, "").status, 400);
  EXPECT_EQ(patch(folder, "?uploadType=media").status, 400);
}

TEST_F(GoogleDriveDouble, ResumableUploadsTakePiecesOf256KiBInOrderAndMakeTheFileWhenWhole) {
  std::string folder = g.add_folder("d", "root");
  // Opens a session by sending the metadata alone. The Location header of the reply is the address
  // for the pieces, and no file exists yet.
  auto begin = [&] {
    auto headers = bearer(token);
    headers.push_back({"Content-Type", "application/json; charset=UTF-8"});
    auto r = send({.method = "POST",
                   .url = g.upload_base_url() + "/upload/drive/v3/files?uploadType=resumable",
                   .headers = headers,
                   .body = R"({"name":"big","parents":[")" + folder + R"("]})"});
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(r.header("location").value_or(""));
  };
  // An empty range leaves the Content-Range header out, as the cancelling DELETE needs.
  auto piece = [&](const std::string& session, const std::string& range, const std::string& body,
                   const std::string& method = "PUT") {
    auto headers = bearer(token);
    if (!range.empty()) headers.push_back({"Content-Range", range});
    return send({.method = method, .url = session, .headers = headers, .body = body});
  };
  // 256 << 10 is 262144 bytes. Range ends are inclusive, so `first` is 0-262143, the 1000 bytes of
  // `rest` are 262144-263143, and the total is 263144.
  const std::string first(256u << 10, 'a'), rest(1000, 'b');
  std::string session = begin();
  ASSERT_FALSE(session.empty());
  struct Step {
    std::string range;
    // Points at `first` or `rest`, which outlive the steps, so that the large piece is not copied
    // into each step.
    const std::string* body;
    long status;
    std::string held;  // the Range header of a 308
  };
  const std::vector<Step> steps = {
      {"bytes 0-262143/*", &first, 308, "bytes=0-262143"},
      {"bytes 262144-263143/*", &rest, 400, ""},       // not the last, not a multiple of 256 KiB
      {"bytes 0-999/*", &rest, 400, ""},               // not where the upload stands
      {"bytes 262144-263144/263145", &rest, 400, ""},  // a length other than the range's
      {"bytes 262144-263143/263144", &rest, 200, ""},  // the last piece, naming the total
  };
  // All steps share one session, so their order matters. The three refused pieces must leave the
  // upload at byte 262144, or the last step would not fit. The fourth range spans 1001 bytes while
  // its body has 1000.
  for (const auto& step : steps) {
    auto r = piece(session, step.range, *step.body);
    EXPECT_EQ(r.status, step.status) << step.range << " " << r.body;
    if (step.status == 308) {
      // A 308 tells the client how much is held, so it can continue from the next byte. This
      // header is written "bytes=0-262143", unlike Content-Range, which has a space after "bytes".
      EXPECT_EQ(r.header("range").value_or(""), step.held);
    }
    // The file must appear with the final piece and not before, so a broken upload never leaves a
    // partial file.
    EXPECT_TRUE(g.children(folder).size() == (step.status == 200 ? 1u : 0u)) << step.range;
  }
  ASSERT_EQ(g.children(folder).size(), 1u);
  EXPECT_EQ(g.children(folder)[0].content, first + rest);
  EXPECT_EQ(piece(session, "bytes */263144", "").status, 404) << "a finished session is gone";

  std::string cancelled = begin();
  EXPECT_EQ(piece(cancelled, "bytes 0-262143/*", first).status, 308);
  // 499 is what Drive answers to a cancelled session, so a client must count it as success here.
  // The next piece would have been the correct last one, so its 404 comes from the cancellation
  // alone.
  EXPECT_EQ(piece(cancelled, "", "", "DELETE").status, 499);
  EXPECT_EQ(piece(cancelled, "bytes 262144-263143/263144", rest).status, 404);
  EXPECT_EQ(g.children(folder).size(), 1u) << "a cancelled upload made a file";
}

TEST_F(GoogleDriveDouble, DownloadsAndDeletesActOnIds) {
  std::string folder = g.add_folder("d", "root");
  std::string inner = g.add_folder("e", folder);
  // The explicit length keeps the leading NUL, so a download that treated the content as a C
  // string would come back empty.
  std::string file = g.add_file("h", inner, std::string("\0bytes", 6));
  auto media = get(files_url({{"alt", "media"}}, "/" + file));
  EXPECT_EQ(media.status, 200);
  EXPECT_EQ(media.body, std::string("\0bytes", 6));
  EXPECT_EQ(json_of(get(files_url({{"alt", "media"}}, "/" + folder)))["error"]["errors"][0]["reason"],
            "fileNotDownloadable");
  EXPECT_EQ(get(files_url({{"alt", "media"}}, "/missing")).status, 404);

  auto del = [&](const std::string& id) {
    return send({.method = "DELETE", .url = files_url({}, "/" + id), .headers = bearer(token)});
  };
  // Deleting a folder takes everything below it along, here two levels down, and the ids of those
  // items stop resolving too.
  EXPECT_EQ(del(folder).status, 204);
  EXPECT_FALSE(g.item(inner));
  EXPECT_FALSE(g.item(file));
  EXPECT_EQ(del(folder).status, 404);
  // The root is not counted among the items, so an empty list means that nothing was left behind.
  EXPECT_TRUE(g.items().empty());
}

}  // namespace
}  // namespace vm::test
