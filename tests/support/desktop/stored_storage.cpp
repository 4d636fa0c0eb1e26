/*
 * Lets a test check what a storage command stored. The id from reply_id leads storage_record to
 * the record at the service double, and stored_plaintext opens that record's config. A missing
 * record is an empty optional, while a bad reply or config throws with its cause in the text.
 */
#include "support/desktop/stored_storage.h"

#include <stdexcept>

#include "api_types/json/value.h"
#include "domain/encryption.h"

namespace vm::test {

std::optional<StorageRecord> storage_record(const ServiceDouble& service, std::string_view user_id,
                                            std::string_view storage_id) {
  for (auto& record : service.storages(user_id))
    if (record.id == storage_id) return record;
  return std::nullopt;
}

std::string stored_plaintext(const StorageRecord& record, const SecretKey& dek) {
  Base64EncryptedData wire{.nonce = record.config.nonce, .ciphertext = record.config.ciphertext};
  auto encrypted = EncryptedData::from_base64(wire);
  if (!encrypted) throw std::runtime_error("stored config: " + encrypted.error().to_string());
  auto plain = decrypt_bytes(encrypted->ciphertext, encrypted->nonce, dek.span());
  if (!plain) throw std::runtime_error("stored config: " + plain.error().to_string());
  return {plain->begin(), plain->end()};
}

std::string reply_id(const desktop::InvokeOutcome& outcome) {
  if (!outcome.ok) throw std::runtime_error("refused: " + outcome.json);
  auto value = json::from_json_text<json::Value>(outcome.json);
  const json::Value* id = value ? value->find("id") : nullptr;
  // Text that is not JSON, a missing id and an id of another type all end here: {"id": 7} throws,
  // {"id": "s1"} gives s1.
  if (!id || !id->is_string()) throw std::runtime_error("not an id reply: " + outcome.json);
  return id->as_string();
}

}  // namespace vm::test
