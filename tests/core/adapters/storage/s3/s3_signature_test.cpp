/*
 * Drives the S3 adaptor through puts, a get, an exists, a remove and two lists against a TLS
 * server that records what arrives. The records go into a JSON file, and a Python script gets that
 * file together with the access key, secret and region the adaptor signed with. The test passes
 * when the script exits with 0 and has printed one line per request.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "adapters/storage/s3/s3_storage_adaptor.h"
#include "api_types/hex.h"
#include "base/bytes.h"
#include "doubles/tls_fault_server.h"
#include "support/files/temp_dir.h"
#include "support/storages/s3_peer.h"

namespace vm {
namespace {

// The loop takes unsigned char so that UTF-8 bytes from 0x80 up do not compare as negative and end
// up escaped as control characters; they pass through unchanged.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string hex(std::string_view s) { return hex_encode(as_bytes(s)); }

// Bodies go out as hex because they may hold arbitrary bytes, which a JSON string cannot carry.
std::string to_json(const std::vector<test::CapturedRequest>& requests) {
  std::string out = "[";
  for (const auto& r : requests) {
    if (out.size() > 1) out += ",";
    out += "{\"method\":" + json_string(r.method) + ",\"target\":" + json_string(r.target) + ",\"headers\":[";
    for (std::size_t i = 0; i < r.headers.size(); ++i)
      out += (i ? ",[" : "[") + json_string(r.headers[i].first) + "," + json_string(r.headers[i].second) + "]";
    out += "],\"body_hex\":\"" + hex(r.body) + "\"}";
  }
  return out + "]";
}

// s3rver does not check signatures, so the adaptor's requests are captured on loopback and
// signed again by an independent implementation.
TEST(S3Signature, EveryRequestKindCarriesAValidSigV4Signature) {
  const auto* peer = test::s3_peer();
  ASSERT_NE(peer, nullptr) << test::missing_s3_peer_message;
  test::TlsFaultServer capture(peer->cert_file, peer->key_file, [](const test::CapturedRequest& r) {
    test::FaultReply reply;
    // Lists are GET requests too, so they have to be recognised before the plain GET branch.
    if (r.target.find("list-type=2") != std::string::npos)
      reply.body = "<ListBucketResult></ListBucketResult>";
    else if (r.method == "GET")
      reply.body = "content";
    return reply;
  });
  S3Credentials creds{SecretString("AKIDEXAMPLE"), SecretString("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"),
                      peer->region, "vaultmere-sig"};
  S3StorageAdaptor s3(std::move(creds), test::s3_route(*peer, capture.port()));
  const std::string odd = "vaultmere-restored/u/Ordner mit Leerzeichen/Ünïcödé ✓ (1)+&=.txt";
  ASSERT_TRUE(s3.put("u/" + std::string(64, 'a'), Bytes(70000, 7)).has_value());
  ASSERT_TRUE(s3.put(odd, Bytes{1, 2, 3}).has_value());
  ASSERT_TRUE(s3.put("u/empty", Bytes{}).has_value());
  ASSERT_TRUE(s3.get(odd).has_value());
  ASSERT_TRUE(s3.exists(odd).value());
  ASSERT_TRUE(s3.remove(odd).has_value());
  ASSERT_TRUE(s3.list("vaultmere-restored/u/Ordner mit/").has_value());
  ASSERT_TRUE(s3.list("").has_value());
  auto requests = capture.requests();
  // Eight calls, eight requests: a retry or a split of the 70000-byte put would change the count.
  ASSERT_EQ(requests.size(), 8u);
  for (const auto& r : requests)
    for (const auto& [name, value] : r.headers) EXPECT_NE(name, "Content-Type") << r.method << " " << value;
  EXPECT_EQ(requests[0].body, std::string(70000, 7));

  test::TempDir dir;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the script opens it.
  std::ofstream(dir / "requests.json") << to_json(requests);
  std::string command = "/usr/bin/python3 " VAULTMERE_SOURCE_DIR "/tests/support/storages/sigv4_check.py '" +
                        (dir / "requests.json").string() + "' AKIDEXAMPLE " +
                        "'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY' " + peer->region + " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[4096];
  // Reads until the script closes its output, so that pclose does not cut off a script that is
  // still writing.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  // Guards against a script that exits with 0 without having gone through all the requests.
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 8) << output;
}

}  // namespace
}  // namespace vm
