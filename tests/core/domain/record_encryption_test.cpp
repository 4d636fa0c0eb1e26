/*
 * Takes whole records through encryption and back: backup configurations with their exclusion
 * rules, job details with their file lists, and candidate names. Encrypting a name needs the
 * metadata key and the index key, while decryption uses the metadata key alone. Every test draws
 * new random keys, so the assertions compare decrypted content and blind indexes, not fixed
 * ciphertexts.
 */
#include "domain/record_encryption.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

struct Keys {
  // Must stay ahead of derived: members are initialised in the order of declaration, and derived
  // reads dek.
  SecretKey dek = generate_key();
  DerivedKeys derived = derive_keys(dek).value();
};

const Uuid kId = Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b").value();

// One entry for each of the three lists, so that a list lost on the way breaks the equality check.
api::BackupExclusionConfig some_rules() {
  return {{{api::BackupExclusionPreset::TemporaryAndCache},
           {api::BackupExclusionRule{"r1", true, api::BackupExclusionRuleKind::FolderName, "node_modules"}},
           {std::string("**/*.iso")}}};
}

TEST(RecordEncryption, ConfigurationRoundTripsThroughTheServiceRecord) {
  Keys k;
  for (const auto& rules : {api::BackupExclusionConfig{}, some_rules()}) {
    auto req = encrypt_backup_config_request("/home/ana/Documents", kId, "Docs", kId,
                                             api::CleanupType::days_after_last_backup(30), rules, k.derived);
    ASSERT_TRUE(req.has_value());
    // Both exclusion byte strings are always there, also without rules.
    ASSERT_TRUE(req->encrypted_exclusion_config.has_value());
    ASSERT_TRUE(req->exclusion_config_nonce.has_value());
    // The index depends only on text and key, so a second encryption gives the same one even
    // though its nonce and ciphertext differ.
    EXPECT_EQ(req->source_dir_blind_index,
              encrypt_name("/home/ana/Documents", k.derived.metadata_key, k.derived.index_key)->blind_index);

    // Plays the part of the service by copying the request's fields unchanged. Each ciphertext
    // must stay with the nonce made for it, or decryption fails.
    api::BackupConfig stored{.id = kId,
                             .user_id = kId,
                             .storage_id = req->storage_id,
                             .local_device_id = kId,
                             .encrypted_source_dir = req->encrypted_source_dir,
                             .source_dir_nonce = req->source_dir_nonce,
                             .source_dir_blind_index = req->source_dir_blind_index,
                             .cleanup_type = req->cleanup_type,
                             .encrypted_exclusion_config = req->encrypted_exclusion_config,
                             .exclusion_config_nonce = req->exclusion_config_nonce};
    auto d = decrypt_backup_config(stored, k.derived.metadata_key);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    EXPECT_EQ(d->source_directory, "/home/ana/Documents");
    EXPECT_EQ(d->exclusion_config, rules);
    EXPECT_EQ(d->cleanup_type, api::CleanupType::days_after_last_backup(30));

    // The index key has a valid length, so this failure comes from authentication and not from the
    // key check.
    auto wrong = decrypt_backup_config(stored, k.derived.index_key);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().message(), "Encryption failed");
  }
}

TEST(RecordEncryption, ExclusionCiphertextAndNonceComeTogether) {
  Keys k;
  auto enc = encrypt_exclusion_config(some_rules(), k.derived.metadata_key).value();
  struct Case {
    std::optional<Bytes> ciphertext, nonce;
    // Empty means that the pair is accepted.
    std::optional<StorageError::Kind> error;
  };
  // Both parts absent is a valid state and reads as an empty configuration. One part without the
  // other is a Validation error, reported as bad data and not as failed decryption.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {enc.ciphertext, enc.nonce, std::nullopt},
      {enc.ciphertext, std::nullopt, StorageError::Kind::Validation},
      {std::nullopt, enc.nonce, StorageError::Kind::Validation},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = decrypt_exclusion_config(cases[i].ciphertext, cases[i].nonce, k.derived.metadata_key);
    if (cases[i].error) {
      ASSERT_FALSE(r.has_value()) << i;
      EXPECT_EQ(r.error().kind(), *cases[i].error) << i;
    } else {
      ASSERT_TRUE(r.has_value()) << i;
    }
  }
  EXPECT_TRUE(decrypt_exclusion_config(std::nullopt, std::nullopt, k.derived.metadata_key)->entries.empty());
  EXPECT_EQ(decrypt_exclusion_config(enc.ciphertext, enc.nonce, k.derived.metadata_key).value(), some_rules());

  // Ciphertext that decrypts but is not an exclusion configuration.
  auto junk = encrypt_bytes(as_bytes("[1,2"), k.derived.metadata_key.span()).value();
  auto bad = decrypt_exclusion_config(junk.ciphertext, junk.nonce, k.derived.metadata_key);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("JSON serialization error: ")) << bad.error().message();
}

// The two sizes differ, so a result that mixes up original and uploaded size is noticed.
api::BackupJobFileSummary job_file(const Keys& k, std::string path) {
  auto n = encrypt_name(path, k.derived.metadata_key, k.derived.index_key).value();
  return {.id = kId,
          .encrypted_name = n.ciphertext,
          .name_nonce = n.nonce,
          .blind_index = n.blind_index,
          .original_size = 10,
          .uploaded_size = 7,
          .status = "completed"};
}

TEST(RecordEncryption, JobDetailDecryptsAllFilesOrNothing) {
  Keys k;
  api::BackupJobDetail detail;
  detail.id = kId;
  detail.status = "completed";
  detail.uploaded_bytes = 7;
  detail.files = {job_file(k, "a.txt"), job_file(k, "dir/b é.txt")};
  auto d = decrypt_backup_job_detail(detail, k.derived.metadata_key);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->files.size(), 2u);
  EXPECT_EQ(d->files[1].file_path, "dir/b é.txt");
  EXPECT_EQ(d->files[1].uploaded_size, 7);
  EXPECT_EQ(d->uploaded_bytes, 7);
  EXPECT_EQ(d->status, "completed");

  // Flips one bit in the last byte, which belongs to the tag of the second file. The first file
  // would still decrypt, but a single bad name has to fail the whole detail, with no partial list
  // returned.
  detail.files[1].encrypted_name.back() ^= 1;
  auto broken = decrypt_backup_job_detail(detail, k.derived.metadata_key);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "Encryption failed");
}

TEST(RecordEncryption, CandidateNameCarriesSizeAndBlindIndex) {
  Keys k;
  auto a = encrypt_candidate_name(kId, "Photos/IMG 1.jpg", 4096, k.derived).value();
  auto b = encrypt_candidate_name(kId, "Photos/IMG 1.jpg", 4096, k.derived).value();
  // Differs from the others only in the case of its first letter, which is enough for another
  // blind index.
  auto c = encrypt_candidate_name(kId, "photos/IMG 1.jpg", 4096, k.derived).value();
  EXPECT_EQ(a.original_size, 4096);
  EXPECT_EQ(a.blind_index, b.blind_index);
  EXPECT_NE(a.name_nonce, b.name_nonce);
  EXPECT_NE(a.blind_index, c.blind_index);
  EXPECT_EQ(decrypt_to_string(a.encrypted_name, a.name_nonce, k.derived.metadata_key).value(), "Photos/IMG 1.jpg");
}

}  // namespace
}  // namespace vm
