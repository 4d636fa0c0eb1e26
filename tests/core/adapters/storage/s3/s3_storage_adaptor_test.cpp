/*
 * Tests the S3 storage adaptor and its helpers for listings, URLs and trust. Tests of normal
 * behaviour talk to a real S3 peer, while faults, floods and exact request targets come from a
 * scripted TLS server on loopback that also records what it receives. Most cases compare the
 * returned StorageError as well as the error lines caught by a log::ScopedCapture, which is set up
 * before the calls under test. The trust tests at the end show that neither the peer's own CA nor
 * the system store makes the S3 client accept a server.
 */
#include "adapters/storage/s3/s3_storage_adaptor.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <sched.h>
#include <algorithm>
#include <fstream>

#include "adapters/storage/s3/root_certificates.h"
#include "doubles/tls_fault_server.h"
#include "log/log.h"
#include "support/files/temp_dir.h"
#include "support/processes/child_process.h"
#include "support/storages/get_limit.h"
#include "support/storages/s3_peer.h"

namespace vm {
namespace {

using test::FaultReply;
using test::TlsFaultServer;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Returns a reference, so without a peer it records a failure and hands out an empty static
// object. Tests call REQUIRE_S3_PEER first and do not get that far.
const test::S3Peer& peer() {
  const auto* p = test::s3_peer();
  if (!p) {
    ADD_FAILURE() << test::missing_s3_peer_message;
    static const test::S3Peer none;
    return none;
  }
  return *p;
}

// A macro because GTEST_FAIL returns from the function it stands in; inside a helper it would
// leave the test running. A missing peer is a failure, not a skip.
#define REQUIRE_S3_PEER() \
  if (!test::s3_peer()) GTEST_FAIL() << test::missing_s3_peer_message

// Gives the messages of the Error records in order and, on the way, checks that each comes from
// the adaptor's log target and carries no fields. Records of other levels are ignored.
std::vector<std::string> error_lines(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records())
    if (r.level == log::Level::Error) {
      EXPECT_EQ(r.target, "vaultmere_core::adapters::s3_storage_adaptor");
      EXPECT_TRUE(r.fields.empty());
      out.push_back(r.message);
    }
  return out;
}

using Lines = std::vector<std::string>;
// Both expected errors are built from a message alone, so tests that care about the underlying
// cause check source() separately.
const StorageError kInternal = StorageError::internal("unexpected s3 error");
const StorageError kNetwork = StorageError::network("temporary s3 network failure");

TEST(S3Storage, RoundTripKeepsWholeKeysWithSpacesAndNonAscii) {
  REQUIRE_S3_PEER();
  // A bucket of its own makes the list with an empty prefix below predictable: it holds just the
  // two keys put here.
  std::string bucket = test::fresh_s3_bucket_name();
  ASSERT_TRUE(test::create_s3_bucket(peer(), bucket));
  auto s3 = test::make_s3_adaptor(peer(), bucket);
  log::ScopedCapture capture;
  const std::string odd = "vaultmere-restored/u/Grüße aus Köln/naïve+plan (1)&[x]=~%.txt";
  ASSERT_TRUE(s3->put(odd, bytes("hello")).has_value());
  ASSERT_TRUE(s3->put("u/0", Bytes{}).has_value());
  EXPECT_TRUE(s3->exists(odd).value());
  EXPECT_TRUE(s3->exists("u/0").value());  // zero length exists
  EXPECT_EQ(s3->get(odd).value(), bytes("hello"));

  // The prefix ends in the middle of a path segment, so a prefix is plain text and need not stop
  // at a slash.
  EXPECT_EQ(s3->list("vaultmere-restored/u/Grüße").value(), Lines{odd});
  auto all = s3->list("").value();
  // Keys come back in byte order, and "u" sorts before "v", so "u/0" is first although it was put
  // second.
  EXPECT_EQ(all, (Lines{"u/0", odd}));  // no folder objects
  EXPECT_EQ(s3->list("nothing-here").value(), Lines{});

  ASSERT_TRUE(s3->remove(odd).has_value());
  EXPECT_FALSE(s3->exists(odd).value());
  EXPECT_TRUE(error_lines(capture.sink()).empty());
}

TEST(S3Storage, MissingKeysFollowTheS3Rules) {
  REQUIRE_S3_PEER();
  auto s3 = test::make_s3_adaptor(peer());
  log::ScopedCapture capture;
  EXPECT_FALSE(s3->exists("no/such/key").value());
  EXPECT_TRUE(s3->remove("no/such/key").has_value());
  // A missing key is a normal answer for exists and remove, so neither logs anything. For get it
  // is an error, with one log line and the service's code kept in the source.
  EXPECT_TRUE(capture.sink().records().empty());

  auto got = s3->get("no/such/key");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), StorageError::not_found("s3 object not found"));
  ASSERT_NE(got.error().source(), nullptr);
  EXPECT_NE(got.error().source()->display().find("NoSuchKey"), std::string::npos);
  EXPECT_EQ(error_lines(capture.sink()), Lines{"S3 error: service error"});
}

TEST(S3Storage, ListReturnsOnlyTheFirstPageOfAThousand) {
  REQUIRE_S3_PEER();
  std::string bucket = test::fresh_s3_bucket_name();
  ASSERT_TRUE(test::create_s3_bucket(peer(), bucket));
  auto s3 = test::make_s3_adaptor(peer(), bucket);
  // Three keys more than a page holds. The five-digit padding makes the service's text order match
  // the number order, so the first page has to end at p/00999.
  for (int i = 0; i < 1003; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "p/%05d", i);
    ASSERT_TRUE(s3->put(key, Bytes{1}).has_value()) << key;
  }
  auto listed = s3->list("p/");
  ASSERT_TRUE(listed.has_value()) << describe_chain(*listed.error().as_cause());
  const auto& keys = *listed;
  ASSERT_EQ(keys.size(), 1000u);
  EXPECT_EQ(keys.front(), "p/00000");
  EXPECT_EQ(keys.back(), "p/00999");
}

TEST(S3Storage, RefusedAccessKeyIsAServiceError) {
  REQUIRE_S3_PEER();
  S3Credentials creds = test::s3_credentials(peer(), {});
  creds.access_key = SecretString("NOT-A-KEY");
  S3StorageAdaptor s3(std::move(creds), test::s3_route(peer()));
  log::ScopedCapture capture;
  EXPECT_EQ(s3.put("u/x", bytes("x")).error(), kInternal);
  EXPECT_EQ(s3.get("u/x").error(), kInternal);
  EXPECT_EQ(s3.remove("u/x").error(), kInternal);
  EXPECT_EQ(s3.list("u/").error(), kInternal);
  EXPECT_EQ(s3.exists("u/x").error(), kInternal);
  // One line for each of the five calls, all with the same text. The refused key and the peer's
  // secret must not reach the log in any record.
  EXPECT_EQ(error_lines(capture.sink()), Lines(5, "S3 error: service error"));
  EXPECT_FALSE(capture.contains("NOT-A-KEY"));
  EXPECT_FALSE(capture.contains(peer().secret));

  // Empty credentials build an adaptor all the same; the service refuses its requests.
  S3StorageAdaptor empty(S3Credentials{SecretString(""), SecretString(""), peer().region, peer().bucket},
                         test::s3_route(peer()));
  EXPECT_EQ(empty.exists("u/x").error(), kInternal);
}

// The fault double speaks TLS with the peer's certificate, so the adaptor reaches it exactly
// as it reaches the peer.
struct FaultCase {
  const char* name;
  FaultReply reply;
  StorageError expected;
  // The exact error lines expected. The cut body has none: a get that breaks off while its body is
  // read returns the network error without logging it.
  Lines logged;
};

TEST(S3Storage, FailureClassesMapToTheTwoErrors) {
  REQUIRE_S3_PEER();
  std::string body(50000, 'b');
  // Any answer the service gives with an error status is internal, including the 301, which is not
  // followed. A broken or silent connection is a network error, which the caller can treat as
  // temporary.
  const FaultCase cases[] = {
      {"403",
       {.status = 403, .body = "<Error><Code>SignatureDoesNotMatch</Code></Error>"},
       kInternal,
       {"S3 error: service error"}},
      {"500",
       {.status = 500, .body = "<Error><Code>InternalError</Code></Error>"},
       kInternal,
       {"S3 error: service error"}},
      {"301",
       {.status = 301, .body = "<Error><Code>PermanentRedirect</Code></Error>"},
       kInternal,
       {"S3 error: service error"}},
      {"cut body", {.mode = FaultReply::Mode::CutBody, .body = body, .cut_after = 20000}, kNetwork, {}},
      {"silence", {.mode = FaultReply::Mode::Silence}, kNetwork, {"S3 error: request has timed out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsFaultServer server(peer().cert_file, peer().key_file, [&](const test::CapturedRequest&) { return c.reply; });
    S3TestRoute route = test::s3_route(peer(), server.port());
    // Keeps the silent case short: the server never answers, so the request ends only when this
    // limit runs out.
    route.stall_timeout = std::chrono::seconds(1);
    S3StorageAdaptor s3(test::s3_credentials(peer(), {}), route);
    log::ScopedCapture capture;
    auto got = s3.get("u/k");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.expected);
    EXPECT_NE(got.error().source(), nullptr);
    EXPECT_EQ(error_lines(capture.sink()), c.logged);
  }

  // A cut answer to a request other than GetObject is an unreadable response.
  TlsFaultServer cut(peer().cert_file, peer().key_file, [&](const test::CapturedRequest&) {
    // The server stops after 100 of the 50000 bytes. Unlike the cut get above, this failure is
    // logged.
    return FaultReply{.mode = FaultReply::Mode::CutBody, .body = body, .cut_after = 100};
  });
  S3StorageAdaptor s3(test::s3_credentials(peer(), {}), test::s3_route(peer(), cut.port()));
  log::ScopedCapture capture;
  EXPECT_EQ(s3.put("u/k", bytes("x")).error(), kNetwork);
  EXPECT_EQ(error_lines(capture.sink()), Lines{"S3 error: response error"});
  capture.sink().clear();
  // HEAD answered 403 is no "absent".
  TlsFaultServer denied(peer().cert_file, peer().key_file,
                        [](const test::CapturedRequest&) { return FaultReply{.status = 403}; });
  S3StorageAdaptor head(test::s3_credentials(peer(), {}), test::s3_route(peer(), denied.port()));
  EXPECT_EQ(head.exists("u/k").error(), kInternal);
}

// A get holds at most 16 MiB: a larger answer is refused, declared or not, and the adaptor
// stops reading soon after the limit (the server's count of bytes taken shows it).
TEST(S3Storage, AnObjectAboveTheGetLimitIsRefusedWithoutReadingItWhole) {
  REQUIRE_S3_PEER();
  std::unique_ptr<TlsFaultServer> server;
  std::unique_ptr<S3StorageAdaptor> s3;
  // The first callback builds a fresh server and client for a given flood, the second runs the get
  // that expect_get_limit judges.
  test::expect_get_limit(
      [&](const test::Flood& flood) {
        // The old client goes first, because the assignment below destroys the server it was
        // connected to. The handler copies flood, since the reference is only a parameter of this
        // callback and the handler outlives the call.
        s3.reset();
        server =
            std::make_unique<TlsFaultServer>(peer().cert_file, peer().key_file, [flood](const test::CapturedRequest&) {
              return FaultReply{.mode = FaultReply::Mode::Flood, .content_type = "binary/octet-stream", .flood = flood};
            });
        s3 = std::make_unique<S3StorageAdaptor>(test::s3_credentials(peer(), {}),
                                                test::s3_route(peer(), server->port()));
      },
      [&] { return s3->get("u/k"); }, "s3");
}

TEST(S3Storage, UnreachableServerIsADispatchFailure) {
  REQUIRE_S3_PEER();
  int port;
  {
    // Starts a server only to learn a port that was free, then destroys it at the end of the block
    // so that nothing listens there when the adaptor connects.
    TlsFaultServer closed(peer().cert_file, peer().key_file, [](const test::CapturedRequest&) { return FaultReply{}; });
    port = closed.port();
  }
  S3StorageAdaptor s3(test::s3_credentials(peer(), {}), test::s3_route(peer(), port));
  log::ScopedCapture capture;
  EXPECT_EQ(s3.put("u/k", bytes("x")).error(), kNetwork);
  EXPECT_EQ(s3.exists("u/k").error(), kNetwork);
  EXPECT_EQ(s3.list("").error(), kNetwork);
  EXPECT_EQ(error_lines(capture.sink()), Lines(3, "S3 error: dispatch failure"));
}

TEST(S3Storage, InvalidRegionBucketOrKeyFailsBeforeAnythingIsSent) {
  REQUIRE_S3_PEER();
  TlsFaultServer server(peer().cert_file, peer().key_file, [](const test::CapturedRequest&) { return FaultReply{}; });
  struct Case {
    std::string region, bucket, key;
  };
  const Case cases[] = {
      {"", "vaultmere-test", "k"},
      {"eu-central-1.evil.com/x?", "vaultmere-test", "k"},
      {"EU-CENTRAL-1", "vaultmere-test", "k"},
      {"eu-central-1", "", "k"},
      {"eu-central-1", "ab", "k"},
      {"eu-central-1", "evil.com/x?y=", "k"},
      {"eu-central-1", "Upper", "k"},
      {"eu-central-1", "a..b", "k"},
      {"eu-central-1", "-start", "k"},
      {"eu-central-1", "192.168.1.1", "k"},
      {"eu-central-1", "vaultmere-test", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region + " | " + c.bucket + " | " + c.key);
    // Construction never fails.
    S3StorageAdaptor s3(S3Credentials{SecretString("a"), SecretString("b"), c.region, c.bucket},
                        test::s3_route(peer(), server.port()));
    log::ScopedCapture capture;
    EXPECT_EQ(s3.put(c.key, bytes("x")).error(), kNetwork);
    EXPECT_EQ(s3.get(c.key).error(), kNetwork);
    EXPECT_EQ(s3.exists(c.key).error(), kNetwork);
    EXPECT_EQ(s3.remove(c.key).error(), kNetwork);
    EXPECT_EQ(error_lines(capture.sink()), Lines(4, "S3 error: failed to construct request"));
  }
  // The server was reachable through all the cases, so an empty record shows that the values were
  // refused before a connection carried any request.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(s3::is_valid_bucket_name("my.dotted.bucket-1"));
  EXPECT_TRUE(s3::is_valid_region("ap-southeast-2"));
}

TEST(S3Storage, KeysArePercentEncodedAndDottedBucketsUsePathStyle) {
  REQUIRE_S3_PEER();
  TlsFaultServer server(peer().cert_file, peer().key_file, [](const test::CapturedRequest&) { return FaultReply{}; });
  S3StorageAdaptor s3(test::s3_credentials(peer(), {}), test::s3_route(peer(), server.port()));
  ASSERT_TRUE(s3.put("a b/ü+?#%/../x", bytes("x")).has_value());
  ASSERT_FALSE(s3.list("p q/").has_value());  // the double's empty body is no list result
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // In a path the slashes stay and other special bytes are encoded, with "ü" as its two UTF-8
  // bytes %C3%BC. The ".." has to arrive unresolved, because a key is plain text and not a
  // directory path. In the query below, the slash is encoded as %2F too.
  EXPECT_EQ(reqs[0].target, "/a%20b/%C3%BC%2B%3F%23%25/../x");
  EXPECT_EQ(reqs[1].target, "/?list-type=2&prefix=p%20q%2F");

  // object_url only builds text, so the client can do without a transport here. A wildcard
  // certificate covers one host label, so "my.bucket" in front of the S3 host would not match it;
  // the bucket goes into the path instead.
  s3::S3Client dotted("eu-central-1", SecretString("a"), SecretString("b"), nullptr);
  EXPECT_EQ(dotted.object_url("my.bucket", "k/1").value(), "https://s3.eu-central-1.amazonaws.com/my.bucket/k/1");
  EXPECT_EQ(dotted.object_url("my-bucket", "k/1").value(), "https://my-bucket.s3.eu-central-1.amazonaws.com/k/1");
}

TEST(S3Storage, ListResultParsingDecodesEntitiesAndRefusesOtherBodies) {
  // "&#x20;" becomes a space and "&#252;" the bytes C3 BC. The second entry has no Key and is
  // skipped without spoiling the rest of the list.
  EXPECT_EQ(s3::parse_list_keys("<ListBucketResult><Contents><Key>a&amp;b&#x20;&#252;&lt;</Key><Size>1</Size>"
                                "</Contents><Contents><Size>2</Size></Contents><Contents><Key>z</Key></Contents>"
                                "</ListBucketResult>"),
            (Lines{"a&b \xC3\xBC<", "z"}));
  // An empty listing is a valid result with no keys; a body with another root element is no result
  // at all.
  EXPECT_EQ(s3::parse_list_keys("<ListBucketResult></ListBucketResult>"), Lines{});
  EXPECT_FALSE(s3::parse_list_keys("<Error><Code>x</Code></Error>").has_value());
  // Keys that would not be UTF-8 text: surrogate references, out-of-range ones, raw bytes.
  for (std::string key : {"a&bogus;", "&#xD800;", "&#xdfff;", "&#55296;", "x&#xDBFF;&#xDC00;", "&#x110000;", "&#x;",
                          "\xff", "\xED\xA0\x80"}) {
    EXPECT_FALSE(
        s3::parse_list_keys("<ListBucketResult><Contents><Key>" + key + "</Key></Contents></ListBucketResult>"))
        << key;
  }
  // The nearest valid neighbours of the refused values: U+D7FF and U+E000 lie on either side of
  // the surrogates, and U+10FFFF is the last code point.
  EXPECT_EQ(s3::parse_list_keys("<ListBucketResult><Contents><Key>&#xD7FF;&#xE000;&#x10FFFF;</Key></Contents>"
                                "</ListBucketResult>"),
            (Lines{"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"}));
}

TEST(S3Storage, ListingsGiveTheServicesTimesAndSizesAndRefuseUnreadableOnes) {
  auto objects = s3::parse_list_objects(
      "<ListBucketResult><Contents><Key>u/a</Key><LastModified>2026-01-02T03:04:05.678Z</LastModified>"
      "<Size>12</Size></Contents><Contents><Key>u/b</Key></Contents></ListBucketResult>");
  ASSERT_TRUE(objects);
  ASSERT_EQ(objects->size(), 2u);
  EXPECT_EQ((*objects)[0].last_modified, DateTime::parse_rfc3339("2026-01-02T03:04:05.678Z").value());
  EXPECT_EQ((*objects)[0].size, std::optional<std::uint64_t>(12));
  // A missing time or size is allowed and stays empty. One that is present but unreadable, as in
  // the loop below, makes the whole listing fail.
  EXPECT_EQ((*objects)[1].last_modified, std::nullopt);
  for (std::string entry : {"<LastModified>yesterday</LastModified>", "<Size>-1</Size>", "<Size>12kB</Size>"})
    EXPECT_FALSE(
        s3::parse_list_objects("<ListBucketResult><Contents><Key>u/a</Key>" + entry + "</Contents></ListBucketResult>"))
        << entry;

  auto uploads = s3::parse_multipart_uploads(
      "<ListMultipartUploadsResult><Upload><Key>u/a&amp;b</Key><UploadId>id-1</UploadId>"
      "<Initiated>2026-01-02T03:04:05.000Z</Initiated></Upload><Upload><Key>u/c</Key><UploadId>id-2</UploadId>"
      "</Upload></ListMultipartUploadsResult>");
  ASSERT_TRUE(uploads);
  ASSERT_EQ(uploads->size(), 2u);
  EXPECT_EQ((*uploads)[0].key, "u/a&b");
  EXPECT_EQ((*uploads)[0].upload_id, "id-1");
  EXPECT_EQ((*uploads)[0].initiated, DateTime::parse_rfc3339("2026-01-02T03:04:05Z").value());
  EXPECT_EQ((*uploads)[1].initiated, std::nullopt);
  // An upload without an id, or with an empty one, is refused, since the id is what an abort
  // request has to name.
  for (std::string body : {"<ListBucketResult></ListBucketResult>",
                           "<ListMultipartUploadsResult><Upload><Key>u/a</Key></Upload></ListMultipartUploadsResult>",
                           "<ListMultipartUploadsResult><Upload><Key>u/a</Key><UploadId></UploadId></Upload>"
                           "</ListMultipartUploadsResult>"})
    EXPECT_FALSE(s3::parse_multipart_uploads(body)) << body;
}

// A scripted S3 service: ListMultipartUploads answers `uploads`, a part numbered `failing`
// fails, everything else succeeds.
FaultReply scripted_s3(const test::CapturedRequest& r, const std::string& uploads, int failing = 0) {
  // Listing and starting uploads both have "uploads" in the target, so the method tells them
  // apart.
  if (r.method == "GET" && r.target.find("uploads") != std::string::npos) return FaultReply{.body = uploads};
  if (r.method == "POST" && r.target.ends_with("?uploads="))
    return FaultReply{.body =
                          "<InitiateMultipartUploadResult><UploadId>up-1</UploadId></InitiateMultipartUploadResult>"};
  // With failing at 0, the default, no part is refused.
  if (r.method == "PUT" && failing && r.target.find("partNumber=" + std::to_string(failing)) != std::string::npos)
    return FaultReply{.status = 500, .body = "<Error><Code>InternalError</Code></Error>"};
  return FaultReply{.status = r.method == "DELETE" ? 204 : 200};
}

std::vector<std::string> deletes(const TlsFaultServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests())
    if (r.method == "DELETE") out.push_back(r.target);
  return out;
}

TEST(S3Storage, OnlyTheUnfinishedUploadsUnderThePrefixOlderThanTheTimeGivenAreAborted) {
  REQUIRE_S3_PEER();
  const std::string listing =
      "<ListMultipartUploadsResult>"
      "<Upload><Key>u1/old</Key><UploadId>old-id</UploadId><Initiated>2026-01-01T00:00:00.000Z</Initiated></Upload>"
      "<Upload><Key>u1/young</Key><UploadId>young-id</UploadId><Initiated>2026-01-03T00:00:00.000Z</Initiated>"
      "</Upload><Upload><Key>u2/old</Key><UploadId>other-id</UploadId>"
      "<Initiated>2026-01-01T00:00:00.000Z</Initiated></Upload></ListMultipartUploadsResult>";
  TlsFaultServer server(peer().cert_file, peer().key_file,
                        [&](const test::CapturedRequest& r) { return scripted_s3(r, listing); });
  S3StorageAdaptor s3(test::s3_credentials(peer(), "bucket"), test::s3_route(peer(), server.port()));
  // The limit lies between the two dates under u1/: 1 January is older and goes, 3 January stays.
  // The server returns the u2/ entry whatever prefix is asked for, so leaving it alone shows that
  // the adaptor checks the prefix itself.
  auto removed = s3.remove_unfinished_puts("u1/", DateTime::parse_rfc3339("2026-01-02T00:00:00Z")->to_time_point());
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  EXPECT_EQ(*removed, 1u);
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().front().target, "/?prefix=u1%2F&uploads=");
  EXPECT_EQ(deletes(server), Lines{"/u1/old?uploadId=old-id"});
}

TEST(S3Storage, AMultipartUploadThatFailsIsAbortedAtOnce) {
  REQUIRE_S3_PEER();
  TlsFaultServer server(peer().cert_file, peer().key_file,
                        [&](const test::CapturedRequest& r) { return scripted_s3(r, "", 1); });
  S3StorageAdaptor s3(test::s3_credentials(peer(), "bucket"), test::s3_route(peer(), server.port()));
  auto upload = s3.begin_put("u1/big", 3 * kS3PartBytes);
  ASSERT_TRUE(upload.has_value());
  // Exactly one part's worth of bytes, enough for the upload to send part 1 within this write and
  // see the 500.
  EXPECT_FALSE((*upload)->write(Bytes(kS3PartBytes, 7)).has_value()) << "its first part is refused";
  EXPECT_EQ(deletes(server), Lines{"/u1/big?uploadId=up-1"}) << "before the put is dropped";
  // Destroys the put after its failure; the count below shows that the destructor does not send a
  // second abort.
  upload->reset();
  EXPECT_EQ(deletes(server).size(), 1u) << "and only once";
}

// The peer's certificate chains to a CA that is not among the built-in roots.
TEST(S3Trust, OnlyTheBuiltInRootsAreTrusted) {
  REQUIRE_S3_PEER();
  S3TestRoute route = test::s3_route(peer());
  // Other tests reach the peer through this extra CA. Without it only the built-in roots are left,
  // and the TLS handshake fails.
  route.extra_ca_pem.clear();
  S3StorageAdaptor s3(test::s3_credentials(peer(), {}), route);
  log::ScopedCapture capture;
  EXPECT_EQ(s3.exists("u/k").error(), kNetwork);
  EXPECT_EQ(error_lines(capture.sink()), Lines{"S3 error: dispatch failure"});
}

// In a private mount namespace the system store (the files libcurl reads by default) gets
// the peer's CA: a client on the system store then accepts the peer, the S3 client still not.
// The child is a fresh process of this program, not a fork of one that runs threads, and
// every request it makes has a time limit, so that the case ends whatever the peer does.
int system_store_child(const std::string& store) {
  // The order matters: a new namespace first, then private propagation, so that the bind mount
  // over /etc/ssl/certs stays invisible to the rest of the system. Failure of any step gives 10,
  // which the test turns into a skip.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(store.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0)
    return 10;
  http::ClientOptions system_trust;
  // The empty host and port match every request, so the connection goes to the loopback peer while
  // the URL, and with it the name checked in the certificate, stays the Amazon one.
  system_trust.connect_to = {"::127.0.0.1:" + std::to_string(peer().port)};
  system_trust.total_timeout = std::chrono::seconds(60);
  auto plain = http::HttpClient::create(system_trust).value();
  auto seen =
      plain->send({.method = "HEAD", .url = "https://" + peer().bucket + ".s3." + peer().region + ".amazonaws.com/"});
  // The control: any HTTP answer will do, since it proves that the handshake worked. Without it, a
  // refusal by the S3 client could just mean a broken setup.
  if (!seen) return 11;
  S3TestRoute route = test::s3_route(peer());
  route.extra_ca_pem.clear();
  S3StorageAdaptor s3(test::s3_credentials(peer(), {}), route);
  auto r = s3.exists("u/k");
  // Only the network error counts as a refusal. An answer or another kind of error means that the
  // handshake went through, and gives 12.
  return !r && r.error() == kNetwork ? 0 : 12;
}
// Ties the name to the function; the test below starts the child under the same name and passes
// the store's path as its argument.
const test::ChildRole kSystemStoreChild("s3-system-store", system_store_child);

TEST(S3Trust, AServerTrustedOnlyByTheSystemStoreIsRefused) {
  REQUIRE_S3_PEER();
  test::TempDir store;
  {
    // The mount hides the whole certificate directory, so the copy needs the same file name and
    // the system's own roots as well as the peer's CA. The block closes both files before the
    // child starts.
    std::ifstream system_bundle("/etc/ssl/certs/ca-certificates.crt");
    std::ofstream out(store / "ca-certificates.crt");
    out << system_bundle.rdbuf() << peer().ca_pem;
  }
  auto child = test::ChildProcess::start("s3-system-store", store.path().string());
  const int status = child.wait();
  if (status == 10) GTEST_SKIP() << "no private mount namespace here (needs root)";
  EXPECT_NE(status, 11) << "the system store with the peer's CA did not accept the peer";
  EXPECT_EQ(status, 0) << "the S3 client accepted a server only the system store trusts";
}

// Looks at the client built without a test route: its CA text is the bundle and nothing more, and
// no connection is redirected.
TEST(S3Trust, TheClientTrustsExactlyTheBuiltInBundle) {
  auto client = build_s3_tls_client();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->options().ca_pem, s3::builtin_pem_bundle());
  EXPECT_TRUE(client->options().connect_to.empty());
}

}  // namespace
}  // namespace vm
