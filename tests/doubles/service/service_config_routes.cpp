// Storages and backup configurations.
#include <algorithm>

#include "doubles/service/service_impl.h"

namespace vm::test {

using namespace service;

namespace {

// Gives the days for a value like {"DaysAfterLastBackup": 30} and nullopt for "NoCleanup". The
// bare string is refused first because its name is also in the list handed to read_unit_variant
// below, and whatever gets past that call ends as nullopt, the same as no cleanup.
std::optional<std::uint16_t> read_cleanup_type(const Fields& body) {
  const Json& v = body.value("cleanup_type");
  auto name = body.name("cleanup_type");
  if (v.is_string() && v.get<std::string>() == "DaysAfterLastBackup")
    throw validation("invalid type: unit variant, expected newtype variant for " + name);
  // Just one key is accepted here; an object with a second key falls through to read_unit_variant.
  // The limit of 65535 is the largest uint16_t, which is what lets the cast keep the number
  // unchanged.
  if (v.is_object() && v.size() == 1 && v.begin().key() == "DaysAfterLastBackup")
    return static_cast<std::uint16_t>(read_unsigned(v.begin().value(), name, 65535));
  // Called for its check alone; the returned name is dropped, since nullopt already stands for
  // "NoCleanup".
  read_unit_variant(v, name, {"NoCleanup", "DaysAfterLastBackup"});
  return std::nullopt;
}

// Mirror of read_cleanup_type: 30 becomes {"DaysAfterLastBackup": 30} and an empty optional
// becomes "NoCleanup". The test is on presence, so a stored 0 is still written as a number of
// days.
Json cleanup_type_json(const std::optional<std::uint16_t>& days) {
  return days ? Json{{"DaysAfterLastBackup", *days}} : Json("NoCleanup");
}

// The exclusion configuration travels as ciphertext and nonce, both or neither.
void read_exclusions(const Fields& body, ConfigRecord& config, bool required) {
  // The update route passes true and must send both fields; the create route passes false and may
  // leave both out.
  if (required) {
    config.encrypted_exclusion_config = body.bytes("encrypted_exclusion_config");
    config.exclusion_config_nonce = body.bytes("exclusion_config_nonce");
  } else {
    config.encrypted_exclusion_config = body.optional_bytes("encrypted_exclusion_config");
    config.exclusion_config_nonce = body.optional_bytes("exclusion_config_nonce");
    // The two flags differ just when one field came without the other. With both absent they are
    // equal, and the configuration simply has no exclusions.
    if (config.encrypted_exclusion_config.has_value() != config.exclusion_config_nonce.has_value())
      throw validation("encrypted_exclusion_config and exclusion_config_nonce must be given together");
  }
  // Runs after either branch, so a nonce that was given has to be 12 bytes long, the usual AES-GCM
  // nonce size.
  if (config.exclusion_config_nonce) require_length(*config.exclusion_config_nonce, 12, "exclusion_config_nonce");
}

// Refuses empty or whitespace-only text but returns the rest untrimmed: " Docs " keeps both its
// spaces.
std::string read_name(const Fields& body, std::string_view key) {
  auto name = body.text(key);
  if (name.find_first_not_of(" \t\r\n") == std::string::npos) throw validation(std::string(key) + " must not be blank");
  return name;
}

// Writes the record's own fields without looking up its storage or device, so unlike
// config_with_storage_json it cannot refuse over a dangling id.
Json config_json(const UserState& user, const ConfigRecord& c) {
  return Json{{"id", c.id},
              {"user_id", user.account.user_id},
              {"storage_id", c.storage_id},
              {"local_device_id", c.local_device_id},
              {"encrypted_source_dir", bytes_json(c.encrypted_source_dir)},
              {"source_dir_nonce", bytes_json(c.source_dir_nonce)},
              {"source_dir_blind_index", bytes_json(c.source_dir_blind_index)},
              {"created_at", format_time(c.created_at)},
              {"cleanup_type", cleanup_type_json(c.cleanup_days)},
              {"encrypted_exclusion_config", optional_bytes_json(c.encrypted_exclusion_config)},
              {"exclusion_config_nonce", optional_bytes_json(c.exclusion_config_nonce)}};
}

// Joins a configuration with its storage and device. Either lookup throws not_found for an unknown
// id, which would refuse the whole list and not just one entry. The user is not const because a
// lookup may extend its position index.
Json config_with_storage_json(UserState& user, const ConfigRecord& c) {
  const auto& storage = user.storage(c.storage_id);
  const auto& device = user.device(c.local_device_id);
  return Json{{"storage_id", c.storage_id},
              {"encrypted_source_dir", bytes_json(c.encrypted_source_dir)},
              {"source_dir_nonce", bytes_json(c.source_dir_nonce)},
              {"config_id", c.id},
              {"display_name", c.display_name},
              {"storage_type", storage.storage_type},
              {"config", encrypted_blob_json(storage.config)},
              {"local_device_id", c.local_device_id},
              {"physical_device_id", device.physical_device_id},
              {"is_active", c.is_active},
              {"cleanup_type", cleanup_type_json(c.cleanup_days)},
              {"encrypted_exclusion_config", optional_bytes_json(c.encrypted_exclusion_config)},
              {"exclusion_config_nonce", optional_bytes_json(c.exclusion_config_nonce)}};
}

// Without a device id every configuration is listed. With one, the match goes through the device
// record, since a configuration holds only the local device id.
Reply config_list(UserState& user, const std::optional<std::string>& physical_device_id) {
  Json list = Json::array();
  for (const auto& c : user.configs)
    if (!physical_device_id || user.device(c.local_device_id).physical_device_id == *physical_device_id)
      list.push_back(config_with_storage_json(user, c));
  return json_reply(Json{{"list", std::move(list)}});
}

}  // namespace

// These handlers run inside user_route, so the caller is already identified and the state lock is
// held; that is why they change the user directly and call the unlocked now(). Input is refused by
// throwing, so a new record is pushed only once all its fields have been read.
void ServiceDouble::Impl::register_config_routes() {
  user_route("POST", "/api/remote_storage/create", [this](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "CreateRemoteStorageRequest");
    const auto& body = request.fields;
    StorageRecord s;
    s.id = new_id();
    s.name = read_name(body, "name");
    s.storage_type = read_unit_variant(body.value("storage_type"), body.name("storage_type"),
                                       {"Aws", "GoogleDrive", "LocalFilesystem", "Sftp", "OneDrive"});
    s.config = read_encrypted_blob(body.object("config"), body.name("config"));
    s.status = "Active";
    // A single reading of the clock, so a new storage starts with both times equal.
    s.created_at = s.updated_at = now();
    // Pushes a copy, which leaves s.id readable for the reply.
    user.storages.push_back(s);
    return json_reply(Json{{"id", s.id}});
  });

  user_route("POST", "/api/remote_storage/get", [](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "GetRemoteStorageRequest");
    // The lookup covers only this user's storages, so another account's id gets the same not_found
    // as an id that does not exist.
    const auto& s = user.storage(request.fields.uuid("id"));
    return json_reply(Json{{"storage", Json{{"id", s.id},
                                            {"user_id", user.account.user_id},
                                            {"name", s.name},
                                            {"storage_type", s.storage_type},
                                            {"config", encrypted_blob_json(s.config)},
                                            {"created_at", format_time(s.created_at)},
                                            {"updated_at", format_time(s.updated_at)}}}});
  });

  // Leaves out the encrypted config, which get returns, and carries the status, which get does
  // not.
  user_route("POST", "/api/remote_storage/list", [](UserState& user, const httplib::Request&) {
    Json list = Json::array();
    for (const auto& s : user.storages)
      list.push_back(Json{{"id", s.id},
                          {"name", s.name},
                          {"storage_type", s.storage_type},
                          {"status", s.status},
                          {"created_at", format_time(s.created_at)}});
    return json_reply(Json{{"list", std::move(list)}});
  });

  user_route("POST", "/api/remote_storage/update_status", [this](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "UpdateRemoteStorageStatusRequest");
    const auto& body = request.fields;
    auto& s = user.storage(body.uuid("id"));
    // The value is read before it is assigned, so an unknown status throws and leaves the old
    // status and time as they were.
    s.status = read_unit_variant(body.value("status"), body.name("status"), {"Active", "AuthTokenExpired"});
    s.updated_at = now();
    return json_reply(Json{{"success", true}});
  });

  user_route("POST", "/api/remote_storage/reauth", [this](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "ReauthRemoteStorageRequest");
    const auto& body = request.fields;
    auto& s = user.storage(body.uuid("id"));
    // Comes first because it can throw: a refused blob leaves the storage with its old config,
    // status and count.
    s.config = read_encrypted_blob(body.object("config"), body.name("config"));
    // New credentials from a fresh sign-in make the storage usable again.
    s.status = "Active";
    s.updated_at = now();
    // Not part of the replies built here; tests see it through the records that
    // ServiceDouble::storages copies out.
    ++s.reauth_count;
    return json_reply(Json{{"success", true}});
  });

  user_route("POST", "/api/backup_config/create", [this](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "CreateBackupConfigRequest");
    const auto& body = request.fields;
    ConfigRecord c;
    c.id = new_id();
    // Taking the id from the found record refuses a storage the user does not own. The list routes
    // depend on this, as they look up the storage and device of each configuration again.
    c.storage_id = user.storage(body.uuid("storage_id")).id;
    c.display_name = read_name(body, "display_name");
    c.local_device_id = user.device(body.uuid("local_device_id")).id;
    c.encrypted_source_dir = body.bytes("encrypted_source_dir");
    c.source_dir_nonce = body.bytes("source_dir_nonce");
    c.source_dir_blind_index = body.bytes("source_dir_blind_index");
    // A GCM tag takes 16 bytes, so 15 bytes are refused while exactly 16 pass as the tag of an
    // empty plaintext.
    if (c.encrypted_source_dir.size() < 16) throw validation("encrypted_source_dir is shorter than a GCM tag");
    require_length(c.source_dir_nonce, 12, "source_dir_nonce");
    require_length(c.source_dir_blind_index, 32, "source_dir_blind_index");
    c.cleanup_days = read_cleanup_type(body);
    read_exclusions(body, c, false);
    c.created_at = now();
    user.configs.push_back(c);
    return json_reply(Json{{"id", c.id}});
  });

  user_route("POST", "/api/backup_config/get", [](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "GetBackupConfigRequest");
    return json_reply(Json{{"config", config_json(user, user.config(request.fields.uuid("id")))}});
  });

  user_route("GET", "/api/backup_config/list_all",
             [](UserState& user, const httplib::Request&) { return config_list(user, std::nullopt); });

  user_route("POST", "/api/backup_config/list_config_with_storage", [](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "ListBackupConfigWithRemoteStorageRequest");
    return config_list(user, request.fields.text("physical_device_id"));
  });

  user_route("POST", "/api/backup_config/rename", [](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "RenameBackupConfigRequest");
    auto& c = user.config(request.fields.uuid("id"));
    // A blank name throws before the assignment, so the old name stays.
    c.display_name = read_name(request.fields, "display_name");
    return json_reply(Json{{"id", c.id}, {"display_name", c.display_name}});
  });

  user_route("POST", "/api/backup_config/toggle-active", [](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "ToggleBackupConfigRequest");
    auto& c = user.config(request.fields.uuid("id"));
    c.is_active = request.fields.boolean("is_active");
    return json_reply(Json{{"id", c.id}, {"is_active", c.is_active}});
  });

  user_route("POST", "/api/backup_config/update-cleanup-type", [](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "UpdateCleanupTypeRequest");
    auto& c = user.config(request.fields.uuid("id"));
    // Replaces the whole setting: sending "NoCleanup" clears a number of days stored earlier.
    c.cleanup_days = read_cleanup_type(request.fields);
    return json_reply(Json{{"id", c.id}, {"cleanup_type", cleanup_type_json(c.cleanup_days)}});
  });

  user_route("POST", "/api/backup_config/update-exclusions", [](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "UpdateExclusionConfigRequest");
    auto& c = user.config(request.fields.uuid("id"));
    // read_exclusions stores the ciphertext before it has read and checked the nonce. Working on a
    // copy keeps a refused request from leaving new ciphertext beside the old nonce.
    ConfigRecord changed = c;
    read_exclusions(request.fields, changed, true);
    c = std::move(changed);
    return json_reply(Json{{"id", c.id}});
  });
}

}  // namespace vm::test
