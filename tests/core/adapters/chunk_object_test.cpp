/*
 * Checks how a chunk is stored and read back. The first test rebuilds an object from its parts
 * (compress, seal, then put tag, version and nonce in front) and compares it with what the writer
 * gave. The second takes pairs of an object and a registered nonce through read_back, which reads
 * the object from a fresh in-memory storage under the fixtures' key. Old fixtures without a header
 * open only with the nonce from their record.
 */
#include "adapters/chunk_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "doubles/storage/memory_storage.h"
#include "support/expect_error.h"
#include "support/files/bytes.h"
#include "support/files/temp_dir.h"

namespace vm {
namespace {

using test::bytes_of;
using test::counting_bytes;
using test::from_hex;

// The key of the fixtures (tests/fixtures/chunk_objects): 00 01 .. 1f.
SecretKey fixture_key() { return *SecretKey::from_bytes(counting_bytes(32)); }

std::filesystem::path fixture(std::string_view name) {
  return std::filesystem::path(VAULTMERE_SOURCE_DIR) / "tests/fixtures/chunk_objects" / name;
}

Bytes fixture_bytes(std::string_view name) { return bytes_of(test::read_file(fixture(name))); }

// Compressible, so that two compression levels give two different frames.
Bytes chunk_text() {
  std::string text;
  for (int i = 0; text.size() < 300'000; ++i)
    text += "line " + std::to_string(i % 977) + " of a document that compresses; word " + std::to_string(i * 7 % 131) +
            "\n";
  return bytes_of(text);
}

// Copies the object, so that the result outlives the writer, which some callers pass as a
// temporary. A failed write throws from value() and so fails the test.
Bytes written(const ChunkObjectWriter& writer, const Bytes& plain, Bytes* nonce = nullptr) {
  auto sealed = writer.write(plain).value();
  if (nonce) *nonce = sealed.nonce;
  return Bytes(sealed.object.begin(), sealed.object.end());
}

// What a restore reads back from `object` with `registered` as the chunk record's nonce.
StorageResult<Bytes> read_back(const Bytes& object, std::optional<Bytes> registered) {
  test::MemoryStorage storage;
  (void)storage.put("u/chunk", object);
  auto encryptor = Encryptor::create(fixture_key().span()).value();
  std::optional<std::span<const std::uint8_t>> nonce;
  // The span points into `registered`, which lives until this function returns; without a
  // registered nonce it stays unset.
  if (registered) nonce = *registered;
  Bytes fetched, plain;
  // The 3 is the chunk's index, which the error for a chunk without any nonce repeats.
  auto size = read_chunk_object_into(storage, "u/chunk", nonce, 3, encryptor, fetched, plain);
  if (!size) return std::unexpected(std::move(size.error()));
  // The buffer may be longer than the chunk, so it is cut to the size the read reported.
  plain.resize(*size);
  return plain;
}

TEST(ChunkObject, AnObjectIsItsHeaderThenTheFrameSealedUnderTheNonceDerivedFromIt) {
  const Bytes plain = chunk_text();
  auto writer = ChunkObjectWriter::create(fixture_key()).value();
  Bytes nonce;
  const Bytes object = written(writer, plain, &nonce);

  // The nonce is still the one derived from the compressed bytes, so that two writers of one
  // build write the very same object and either's record opens it.
  auto sealer = ChunkSealer::create(fixture_key()).value();
  // The level must be the one the writer uses by default: another level gives another frame, and
  // so another nonce.
  const Bytes frame = ChunkCompressor(kChunkCompressionLevel).compress_chunk(plain).value();
  auto sealed = sealer.seal(frame).value();
  EXPECT_EQ(nonce, sealed.nonce);
  Bytes header(kChunkObjectTag.begin(), kChunkObjectTag.end());
  header.push_back(kChunkObjectVersion);
  header.insert(header.end(), nonce.begin(), nonce.end());
  // A wrong size stops the test here, because the slices below need at least a whole header.
  ASSERT_EQ(object.size(), kChunkObjectHeaderSize + sealed.ciphertext.size());
  EXPECT_EQ(Bytes(object.begin(), object.begin() + kChunkObjectHeaderSize), header);
  EXPECT_EQ(Bytes(object.begin() + kChunkObjectHeaderSize, object.end()), sealed.ciphertext);
  EXPECT_EQ(written(ChunkObjectWriter::create(fixture_key()).value(), plain), object);
  EXPECT_LE(object.size(), ChunkObjectWriter::bound(plain.size()));
}

TEST(ChunkObject, OpensUnderItsOwnNonceOrTheRegisteredOneAndFailsAsBefore) {
  const Bytes plain = chunk_text();
  Bytes nonce, other_nonce;
  const Bytes object = written(ChunkObjectWriter::create(fixture_key()).value(), plain, &nonce);
  // Another build of the compressor: other bytes for the same chunk, so another nonce.
  const Bytes other = written(ChunkObjectWriter::create(fixture_key(), 19).value(), plain, &other_nonce);
  // If both writers gave the same bytes, the cases that swap their nonces would prove nothing.
  ASSERT_NE(other, object);
  ASSERT_NE(other_nonce, nonce);
  Bytes tampered = object;
  tampered[tampered.size() / 2] ^= 0x01;
  const Bytes old = fixture_bytes("old.object");
  const Bytes old_nonce = from_hex("295af349a451b856e41d098f");
  // Its first bytes pass for a header, but the nonce read from them is not the one it was sealed
  // under.
  const Bytes like_a_header = fixture_bytes("like_a_header.object");
  const Bytes like_a_header_nonce = from_hex("5a17c3098841e26d08b14c34");
  ASSERT_TRUE(chunk_object_nonce(like_a_header)) << "the fixture must begin like a header";

  struct Case {
    const char* what;
    const Bytes& object;
    std::optional<Bytes> registered;
    std::optional<Bytes> plain;  // none: it fails with `error`
    std::string error;
  };
  // A new object opens even with a wrong nonce registered, so the header's nonce has to be tried;
  // like_a_header opens only if the registered one is tried too. With none registered,
  // like_a_header still yields a nonce and fails in decryption, while old yields none and gets the
  // metadata error.
  const Case cases[] = {
      {"written now, its own nonce registered", object, nonce, plain, ""},
      {"written now, the other writer's nonce registered", object, other_nonce, plain, ""},
      {"the other writer's object, this writer's nonce registered", other, nonce, plain, ""},
      {"written now, no nonce registered", object, std::nullopt, plain, ""},
      {"stored before the header", old, old_nonce, fixture_bytes("old.txt"), ""},
      {"stored before the header, beginning like one", like_a_header, like_a_header_nonce,
       fixture_bytes("like_a_header.txt"), ""},
      {"written now and changed", tampered, nonce, std::nullopt, "Encryption failed"},
      {"beginning like a header, another nonce registered", like_a_header, old_nonce, std::nullopt,
       "Encryption failed"},
      {"beginning like a header, no nonce registered", like_a_header, std::nullopt, std::nullopt, "Encryption failed"},
      {"stored before the header, another nonce registered", old, nonce, std::nullopt, "Encryption failed"},
      {"stored before the header, no nonce registered", old, std::nullopt, std::nullopt,
       "Chunk 3 has no encryption metadata — cannot decrypt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read_back(c.object, c.registered);
    if (c.plain) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *c.plain);
    } else {
      test::expect_internal(got, c.error);
    }
  }
}

}  // namespace
}  // namespace vm
