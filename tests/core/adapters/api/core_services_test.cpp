/*
 * Checks that the clients made by build_api_clients share one token store, also with a copy taken
 * before sign-in, by sending through several of them and reading the request log.
 */
#include "adapters/api/core_services.h"

#include <gtest/gtest.h>

#include "api_types/local_device.h"
#include "doubles/common/loopback_http_server.h"
#include "support/files/temp_dir.h"

namespace vm {
namespace {

TEST(CoreServices, OneTokenStoreServesEveryMemberAndEveryCopy) {
  test::LoopbackHttpServer server;
  server.route("POST", "/api/.*",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("null", "application/json"); });
  server.start();
  test::TempDir dir;
  auto index = SqliteLocalIndex::open(dir / "local_index.db");
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  CoreServices services = build_api_clients(server.base_url() + "/", *index);
  // If a copy had its own tokens, the calls through job_copy below would fail as not
  // authenticated.
  CoreServices job_copy = services;  // as a job takes it, before anyone signed in

  // Sends the same request through the connection of whichever client is passed in, so results
  // differ only by connection.
  auto call = [&](const AreaClient& area) {
    return area.connection().send_authorized_no_content(
        HttpApiWithAuth::post_json(area.connection().join_api_url("api/gc/run").value(), api::GetLocalDeviceRequest{}));
  };
  auto before = call(services.gc_api);
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(before.error().is_not_authenticated());
  // The refusal was made locally: nothing reached the server.
  EXPECT_TRUE(server.requests().empty());

  services.user_api.connection().store_tokens({SecretText("token-1"), SecretText("refresh-1")});
  // One client of the original and two of the copy, none of them the one signed in through.
  for (const AreaClient* area :
       {static_cast<const AreaClient*>(&services.gc_api), static_cast<const AreaClient*>(&job_copy.chunk_api),
        static_cast<const AreaClient*>(&job_copy.policy_api)}) {
    ASSERT_TRUE(call(*area).has_value());
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer token-1");
  }
  EXPECT_EQ(services.gc_api.connection().client(), job_copy.user_api.connection().client());
}

}  // namespace
}  // namespace vm
