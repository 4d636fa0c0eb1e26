#pragma once
// What the storage commands left at the service double: a storage's record and its
// configuration decrypted with the data-encryption key, and the id of a command's reply.
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_table.h"
#include "domain/secret_key.h"
#include "doubles/service/service_double.h"

namespace vm::test {

// The user's storage of that id; none when the double has no such record.
std::optional<StorageRecord> storage_record(const ServiceDouble& service, std::string_view user_id,
                                            std::string_view storage_id);
// The record's config, decrypted with `dek`: the exact plaintext bytes. Throws when it does
// not decrypt.
std::string stored_plaintext(const StorageRecord& record, const SecretKey& dek);
// The "id" of a {"id": ...} reply; throws on anything else.
std::string reply_id(const desktop::InvokeOutcome& outcome);
// `text` as a JSON string, quotes and escapes included: for building argument objects.
inline std::string json_text(std::string_view text) { return json::to_json(std::string(text)); }

}  // namespace vm::test
