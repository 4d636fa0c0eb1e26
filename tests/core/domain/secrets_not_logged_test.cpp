// Runs every key, encryption and chunking operation, on success and failure paths, with the
// log captured, and looks for the secrets in it and in the errors' texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/fixed_size_chunker.h"
#include "api_types/base64.h"
#include "domain/dek.h"
#include "domain/encrypted_name.h"
#include "domain/recovery_key.h"
#include "log/log.h"
#include "support/files/temp_dir.h"

namespace vm {
namespace {

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every text form in which the bytes could leak.
void add_forms(std::vector<std::string>& needles, std::span<const std::uint8_t> bytes) {
  // Both cases of hex are added because the search at the end is case-sensitive.
  needles.push_back(hex_encode(bytes));
  needles.push_back(upper(hex_encode(bytes)));
  std::string b64 = base64_encode(bytes);
  // The padding is cut off so that a leak printed without it is still found; 32 bytes give 43
  // characters and one '='.
  needles.push_back(b64.substr(0, b64.find('=')));
  needles.push_back(base64url_encode(bytes));
}

TEST(Secrets, NeverReachTheLogOrErrorTexts) {
  const std::string password = "Tr0ub4dor&3-never-logged";
  std::vector<std::string> errors;
  // Keeps both texts of a failed result and ignores a successful one, so a call that unexpectedly
  // succeeds adds nothing to errors.
  auto note = [&](const auto& result) {
    if (!result) errors.push_back(result.error().debug() + " " + result.error().to_string());
  };

  // Has to stand before the first key is made, or log lines from the early operations would escape
  // the search.
  log::ScopedCapture capture;
  auto dek = generate_key();
  auto salt = generate_salt();
  auto password_key = derive_password_key(password, salt).value();
  note(derive_password_key(password, "short"));
  auto keys = derive_keys(dek).value();
  auto wrapped = wrap_dek(dek, password_key.span()).value();
  auto wire = wrapped.to_base64();
  note(EncryptedData::from_base64({wire.nonce + "!", wire.ciphertext, wire.algorithm}));
  auto unwrapped = unwrap_dek(password_key.span(), EncryptedData::from_base64(wire).value()).value();
  note(unwrap_dek(derive_password_key(password + "x", salt).value().span(), wrapped));
  note(unwrap_dek(Bytes(3), wrapped));

  RecoveryKey recovery{generate_key()};
  auto wrapping = derive_recovery_wrapping_key(recovery).value();
  auto recovery_copy = wrap_dek_with_recovery_key(wrapping, dek).value();
  auto text = format_recovery_key(recovery);
  note(unwrap_dek_with_recovery_key(derive_recovery_wrapping_key({generate_key()}).value(), recovery_copy));
  auto parsed = parse_recovery_key(text.view()).value();
  std::string typed(text.view());
  // None of these offsets is a hyphen (those are at 4, 9, 14 and so on), and 72 is the last
  // character. The replacement differs from what was there, so each text is really damaged.
  for (std::size_t pos : {8u, 20u, 72u}) {
    std::string damaged = typed;
    damaged[pos] = damaged[pos] == 'A' ? 'B' : 'A';
    note(parse_recovery_key(damaged));
  }
  // Dropping five characters takes the prefix and its hyphen; the added 0 is not a Base32 symbol.
  note(parse_recovery_key("TQRW" + typed.substr(5) + "0"));
  note(parse_recovery_key(typed.substr(1)));

  auto encryptor = Encryptor::create(keys.content_key.span()).value();
  auto sealed = encryptor.encrypt(dek.span()).value();
  // Sealed under the content key and opened with the metadata key, so decryption fails while real
  // key bytes are in use.
  note(Encryptor::create(keys.metadata_key.span()).value().decrypt(sealed));
  note(Encryptor::create(Bytes(dek.span().begin(), dek.span().begin() + 31)));
  auto name = encrypt_name("Private/diary.txt", keys.metadata_key, keys.index_key).value();
  note(decrypt_to_string(name.ciphertext, name.nonce, keys.index_key));

  test::TempDir dir;
  // The file holds the raw DEK, making the chunker handle a secret as content. The size is passed
  // because a key may contain zero bytes.
  auto key_file = dir.write("keyfile", std::string(reinterpret_cast<const char*>(dek.data()), dek.size()));
  ChunkStream chunks = FixedSizeChunker().chunk_file(key_file);
  while (chunks.next()) {
  }
  // Reading a file that does not exist also produces the log line that is looked for below.
  ChunkStream missing = FixedSizeChunker().chunk_file(dir / "missing");
  while (auto item = missing.next()) note(*item);
  ChunkCompressor compressor;
  note(decompress_chunk(compressor.compress_chunk(Bytes(8 * 1024 * 1024)).value()));

  std::vector<std::string> needles = {password, std::string(text.view())};
  std::string bare;
  for (char c : text.view())
    if (c != '-') bare.push_back(c);
  needles.push_back(bare.substr(4));
  // The first 16 characters alone carry 80 bits of the key, so a shortened leak counts too.
  needles.push_back(bare.substr(4, 16));
  for (const SecretKey* key :
       {&dek, &password_key, &keys.content_key, &keys.metadata_key, &keys.index_key, &recovery.key, &wrapping})
    add_forms(needles, key->span());

  std::string logged = capture.text();
  // Without this line in the capture, an empty log would pass every search below.
  ASSERT_NE(logged.find("Failed to read file for chunking"), std::string::npos) << "the capture works";
  // Guards the error texts in the same way: too few collected failures would leave little to
  // search.
  ASSERT_GE(errors.size(), 10u);
  for (const auto& needle : needles) {
    EXPECT_EQ(logged.find(needle), std::string::npos) << "log holds " << needle;
    for (const auto& e : errors) EXPECT_EQ(e.find(needle), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace vm
