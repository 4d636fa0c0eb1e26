/*
 * Takes one account through sign-up, email verification, login, key set-up, a password change and
 * recovery, against a service double reached through the API clients. Each step uses the state the
 * one before it left behind, so the order matters and an ASSERT ends the test at the first broken
 * link. The key returned by set-up is the reference throughout: every successful unlock must give
 * back that same key, whichever secret opens it.
 */
#include <gtest/gtest.h>

#include "adapters/api/core_services.h"
#include "applications/user/account_services.h"
#include "doubles/service/service_double.h"
#include "support/expect_error.h"
#include "support/files/temp_dir.h"

namespace vm {
namespace {

TEST(AccountFlow, FromSignUpToRecoveryKeyAgainstTheService) {
  test::ServiceDouble service;
  service.start();
  test::TempDir dir;
  auto index = SqliteLocalIndex::open(dir / "local_index.db");
  ASSERT_TRUE(index.has_value());
  CoreServices core = build_api_clients(service.base_url(), *index);
  const std::string email = "ada@example.com";

  auto created = create_user_account(core.user_api, {.name = "Ada", .email = email, .password = SecretText("account")});
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  EXPECT_FALSE(created->email_verified);
  // The code is fetched from the double by address, in place of the mail a user would read.
  auto code = service.verification_code(email);
  ASSERT_TRUE(code.has_value());
  auto verified = core.user_api.verify_email({.email = email, .code = *code});
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(verified->verified);

  auto signed_in = login_user(core.user_api, {.email = email, .password = SecretText("account")});
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().to_string();
  EXPECT_EQ(signed_in->user_id, created->id);
  // No wrapped key has been stored for this account yet, so login must ask for set-up.
  EXPECT_TRUE(signed_in->encryption_setup_required);

  auto dek = setup_encryption_core(core.encrypted_dek_api, "first password");
  ASSERT_TRUE(dek.has_value()) << dek.error().to_string();
  auto unlocked = unlock_dek(core.encrypted_dek_api, "first password", api::KeyType::Password);
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error().to_string();
  EXPECT_EQ(*unlocked, *dek);

  // The call is given the key itself, not the old password. The key stays the same and only its
  // wrapping changes.
  ASSERT_TRUE(change_encryption_password_core(core.encrypted_dek_api, *dek, "second password").has_value());
  auto with_new = unlock_dek(core.encrypted_dek_api, "second password", api::KeyType::Password);
  ASSERT_TRUE(with_new.has_value()) << with_new.error().to_string();
  EXPECT_EQ(*with_new, *dek);
  test::expect_internal(unlock_dek(core.encrypted_dek_api, "first password", api::KeyType::Password),
                        "Encryption failed");

  auto recovery = generate_recovery_key(core.encrypted_dek_api, *dek);
  ASSERT_TRUE(recovery.has_value()) << recovery.error().to_string();
  auto recovered = unlock_dek_via_recovery(core.encrypted_dek_api, recovery->view());
  ASSERT_TRUE(recovered.has_value()) << recovered.error().to_string();
  EXPECT_EQ(*recovered, *dek);

  // A second set-up is refused and leaves the Password copy as the change stored it.
  auto again = setup_encryption_core(core.encrypted_dek_api, "third password");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), StorageError::Kind::Validation);
  auto copies = service.wrapped_keys(created->id.to_string());
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].key_type, "Password");
  // One store came from the first set-up and one from the password change. A count of 3 would mean
  // the refused set-up had overwritten the copy.
  EXPECT_EQ(copies[0].times_stored, 2);
  EXPECT_EQ(copies[1].key_type, "Recovery");
  auto still = unlock_dek(core.encrypted_dek_api, "second password", api::KeyType::Password);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(*still, *dek);
}

}  // namespace
}  // namespace vm
