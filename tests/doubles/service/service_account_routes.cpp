// Accounts and tokens, policies, devices, wrapped keys and the dashboard totals.
#include <algorithm>

#include "doubles/service/service_impl.h"

namespace vm::test {

using namespace service;

namespace {

// Registers the HTTP handlers for one in-memory service's accounts, and turns the stored records
// into the JSON they answer with. Handlers given to open_route get the bare request and find the
// user themselves, while those given to user_route are handed the UserState they read and change.
// An account moves in order: sign-up stores a code, the code verifies the address, login then
// hands out a token pair, and a refresh trades one refresh token for a new pair. Policies,
// devices, wrapped keys and totals all work on the same UserState, so what one route stores the
// next one sees.
Json device_json(const DeviceRecord& d) {
  return Json{{"id", d.id},
              {"physical_device_id", d.physical_device_id},
              {"display_name", optional_text_json(d.display_name)},
              {"platform", d.platform},
              {"created_at", format_time(d.created_at)}};
}

// Takes pointers so that callers can pass a filtered selection without copying records. An empty
// selection gives an empty "devices" array, not an error.
Json devices_json(const std::vector<const DeviceRecord*>& devices) {
  Json list = Json::array();
  for (const auto* d : devices) list.push_back(device_json(*d));
  return Json{{"devices", std::move(list)}};
}

// Both encrypted_dek routes read the type here, so a store and a fetch agree on the spelling that
// wrapped_key compares. Login looks for the literal "Password", which must stay the same text as
// in this list.
std::string key_type_of(const Fields& body) {
  return read_unit_variant(body.value("key_type"), body.name("key_type"), {"Password", "Recovery"});
}

// Returns null when the user has no key of this type. The pointer goes into user.wrapped_keys, so
// it is good only until that vector changes.
const WrappedKeyRecord* wrapped_key(const UserState& user, const std::string& key_type) {
  auto it = std::find_if(user.wrapped_keys.begin(), user.wrapped_keys.end(),
                         [&](const WrappedKeyRecord& k) { return k.key_type == key_type; });
  return it == user.wrapped_keys.end() ? nullptr : &*it;
}

// The count comes from the decision log and not from a counter. Two skips of one version and one
// of the next give 2 and 1, so a new version starts with all its skips.
int times_skipped(const UserState& user, const std::string& policy_version_id) {
  return static_cast<int>(
      std::count_if(user.policy_decisions.begin(), user.policy_decisions.end(), [&](const PolicyDecisionRecord& d) {
        return d.policy_version_id == policy_version_id && d.decision == "skipped";
      }));
}

}  // namespace

// The handlers capture this, so they must not run after the Impl is gone. The helper lambdas below
// are captured by value, because they are locals that end when this function returns while the
// routes live on.
void ServiceDouble::Impl::register_account_routes() {
  open_route("POST", "/auth/signup", [this](const httplib::Request& req) {
    RequestBody request(req, "UserCreateRequest");
    const Fields& body = request.fields;
    auto name = body.text("name");
    auto email = body.text("email");
    auto password = body.text("password");
    // Every check runs before anything is stored, so a refused sign-up leaves no account behind
    // and calls no callback.
    if (email.find('@') == std::string::npos) throw validation("Please enter a valid email address");
    if (password.empty()) throw validation("Password must not be empty");
    if (user_by_email.contains(email)) throw conflict("An account with this email already exists");
    UserState user;
    user.account = {new_id(), name, email, false, now()};
    user.password = password;
    user.verification_code = new_verification_code();
    // The callback is optional. It runs before either map holds the account, so it can't look the
    // new user up yet, and if it throws nothing has been stored.
    if (on_verification_code) on_verification_code(email, *user.verification_code);
    // Copied out first, because the user is moved into the map below and the reply still needs the
    // id.
    auto id = user.account.user_id;
    // The two maps belong together: the address leads to the id, and the id to the state. An entry
    // in only one of them would be an account that is half there.
    user_by_email[email] = id;
    users.emplace(id, std::move(user));
    return json_reply(Json{{"id", id}, {"name", name}, {"email", email}, {"email_verified", false}});
  });

  open_route("POST", "/auth/verify-email", [this](const httplib::Request& req) {
    RequestBody request(req, "VerifyEmailRequest");
    const Fields& body = request.fields;
    auto email = body.text("email");
    auto code = body.text("code");
    auto* user_ptr = find_user_by_email(email);
    if (!user_ptr) throw not_found("user");
    auto& user = *user_ptr;
    // Must come before the code check: the first success clears the code, so a repeated request
    // would otherwise be refused. For a verified account the code sent is not looked at.
    if (user.account.email_verified)
      return json_reply(Json{{"message", "Email is already verified"}, {"verified", true}});
    // The test for a missing code comes first, since reading an empty optional is undefined.
    if (!user.verification_code || *user.verification_code != code) throw validation("Invalid verification code");
    user.account.email_verified = true;
    user.verification_code.reset();
    return json_reply(Json{{"message", "Email verified successfully"}, {"verified", true}});
  });

  open_route("POST", "/auth/resend-verification", [this](const httplib::Request& req) {
    RequestBody request(req, "ResendVerificationRequest");
    auto email = request.fields.text("email");
    // The same answer whether or not the address has an account, so that it tells nobody.
    if (auto* user = find_user_by_email(email); user && !user->account.email_verified) {
      // Overwrites the earlier code, so only the newest one sent can verify the address.
      user->verification_code = new_verification_code();
      if (on_verification_code) on_verification_code(email, *user->verification_code);
    }
    return json_reply(Json{{"message", "If the address needs verifying, a new code has been sent"}});
  });

  open_route("POST", "/auth/login", [this](const httplib::Request& req) {
    RequestBody request(req, "LoginRequest");
    const Fields& body = request.fields;
    auto email = body.text("email");
    auto password = body.text("password");
    auto* found = find_user_by_email(email);
    // An unknown address and a wrong password get the same answer. The check for a verified
    // address follows, so only a caller with the right password learns that it is unverified.
    if (!found || found->password != password) throw unauthorized();
    auto& user = *found;
    if (!user.account.email_verified) throw validation("Email not verified");
    auto tokens = issue_tokens_locked(user.account.user_id);
    // encryption_setup_required stays true until a "Password" key is stored; a "Recovery" key
    // alone does not clear it.
    return json_reply(Json{{"access_token", tokens.access_token},
                           {"refresh_token", tokens.refresh_token},
                           {"user_id", user.account.user_id},
                           {"name", user.account.name},
                           {"email", user.account.email},
                           {"role", "USER"},
                           {"encryption_setup_required", wrapped_key(user, "Password") == nullptr}});
  });

  open_route("POST", "/auth/refresh", [this](const httplib::Request& req) {
    RequestBody request(req, "RefreshTokenRequest");
    auto token = request.fields.text("refresh_token");
    // Forces the next refreshes to fail, whatever the token. With a count of 2, two calls are
    // refused and the third is judged normally. The token is not touched here, so it isn't used up
    // by a forced failure.
    if (refreshes_to_fail > 0) {
      --refreshes_to_fail;
      throw unauthorized();
    }
    auto it = refresh_tokens.find(token);
    // A token is already dead at the exact moment of expires_at. The test for a missing entry must
    // stay first, because the others read through the iterator.
    if (it == refresh_tokens.end() || it->second.revoked || now() >= it->second.expires_at) throw unauthorized();
    // With rotation each refresh token works once: the entry stays in the map, marked, and a
    // second use fails the check above. Without rotation the same token can be used until it
    // expires.
    if (refresh_rotation) it->second.revoked = true;
    auto tokens = issue_tokens_locked(it->second.user_id);
    ++refresh_successes;
    return json_reply(Json{{"access_token", tokens.access_token}, {"refresh_token", tokens.refresh_token}});
  });

  // Only the newest version of each policy type is offered, until the user accepts it.
  auto pending = [this](const UserState& user, const PolicyVersion& p) {
    // With versions 1, 2 and 3 of one type only 3 passes, even if the user never answered 1 or 2.
    // The comparison is strict, so a version does not rule itself out.
    for (const auto& other : policies)
      if (other.seed.policy_type == p.seed.policy_type && other.seed.version > p.seed.version) return false;
    // Only an acceptance ends the wait. A skipped version is listed again next time, with a higher
    // times_skipped.
    return std::none_of(user.policy_decisions.begin(), user.policy_decisions.end(), [&](const PolicyDecisionRecord& d) {
      return d.policy_version_id == p.id && d.decision == "accepted";
    });
  };

  user_route("GET", "/api/policy/pending", [this, pending](UserState& user, const httplib::Request&) {
    Json list = Json::array();
    for (const auto& p : policies) {
      if (!pending(user, p)) continue;
      list.push_back(Json{{"policy_version_id", p.id},
                          {"policy_type", p.seed.policy_type},
                          {"policy_title", p.seed.title},
                          {"version", p.seed.version},
                          {"content", p.seed.content},
                          {"max_skips", p.seed.max_skips},
                          {"times_skipped", times_skipped(user, p.id)}});
    }
    return json_reply(Json{{"list", std::move(list)}});
  });

  auto decide = [this, pending](UserState& user, const httplib::Request& req, const char* record,
                                const char* decision) -> const PolicyVersion& {
    // Shared path of accept and skip: it checks the request, appends one decision and returns the
    // policy it was about. Both callers read policy_decisions.back() straight afterwards, so the
    // append must remain the last change made here.
    RequestBody request(req, record);
    const Fields& body = request.fields;
    auto id = body.uuid("policy_version_id");
    auto it = std::find_if(policies.begin(), policies.end(), [&](const PolicyVersion& p) { return p.id == id; });
    if (it == policies.end()) throw not_found("policy version");
    // Turns away a version already accepted and one replaced by a newer version, for accepting as
    // well as skipping.
    if (!pending(user, *it)) throw validation("This policy version is not pending");
    // Counts the skips made before this one. With max_skips 2 the first two requests see 0 and 1
    // and pass, and the third sees 2 and is refused; with 0 the policy can't be skipped at all.
    // The string_view makes this a comparison of text, not of pointers.
    if (std::string_view(decision) == "skipped" && times_skipped(user, id) >= it->seed.max_skips)
      throw validation("This policy can no longer be skipped");
    user.policy_decisions.push_back({new_id(), id, decision, body.optional_text("ip_address"),
                                     body.optional_text("user_agent"), body.optional_text("physical_device_id"),
                                     now()});
    return *it;
  };

  user_route("POST", "/api/policy/accept", [decide](UserState& user, const httplib::Request& req) {
    decide(user, req, "AcceptPolicyRequest", "accepted");
    return json_reply(Json{{"id", user.policy_decisions.back().id}});
  });

  user_route("POST", "/api/policy/skip", [decide](UserState& user, const httplib::Request& req) {
    const auto& policy = decide(user, req, "SkipPolicyRequest", "skipped");
    // The new skip is already in the log, so it is included: with max_skips 3 the first skip
    // answers 2. The check in decide keeps the result from going below zero.
    return json_reply(Json{{"id", user.policy_decisions.back().id},
                           {"remaining_skips", policy.seed.max_skips - times_skipped(user, policy.id)}});
  });

  auto read_device = [this](const httplib::Request& req) {
    RequestBody request(req, "CreateLocalDeviceRequest");
    const Fields& body = request.fields;
    // The id and time are made before it is known whether the device is new; the caller drops this
    // record if it finds an existing one.
    DeviceRecord d{new_id(), body.text("physical_device_id"), body.optional_text("display_name"), body.text("platform"),
                   now()};
    // The computer's identifier is how the device is found again; an empty one finds any.
    if (d.physical_device_id.empty()) throw validation("physical_device_id must not be empty");
    if (d.platform.empty()) throw validation("platform must not be empty");
    return d;
  };
  // Returns a pointer into user.devices, or null. Adding a device may move the elements, so the
  // pointer must not be kept across a push_back.
  auto find_device = [](UserState& user, const std::string& physical_id) -> DeviceRecord* {
    auto it = std::find_if(user.devices.begin(), user.devices.end(),
                           [&](const DeviceRecord& d) { return d.physical_device_id == physical_id; });
    return it == user.devices.end() ? nullptr : &*it;
  };

  user_route("POST", "/api/local_device/create",
             [read_device, find_device](UserState& user, const httplib::Request& req) {
               auto d = read_device(req);
               if (find_device(user, d.physical_device_id))
                 throw conflict("A device with this physical_device_id is already registered");
               user.devices.push_back(d);
               return json_reply(device_json(d));
             });

  user_route("POST", "/api/local_device/get-or-create",
             [read_device, find_device](UserState& user, const httplib::Request& req) {
               auto d = read_device(req);
               bool created = false;
               // A device that is found is answered as stored: a different display_name or
               // platform in the request does not update it.
               DeviceRecord* found = find_device(user, d.physical_device_id);
               if (!found) {
                 user.devices.push_back(d);
                 // Taken after the push_back, which may have moved the whole vector.
                 found = &user.devices.back();
                 created = true;
               }
               Json reply = device_json(*found);
               reply["was_created"] = created;
               return json_reply(std::move(reply));
             });

  user_route("POST", "/api/local_device/get", [find_device](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "GetLocalDeviceRequest");
    auto* d = find_device(user, request.fields.text("physical_device_id"));
    if (!d) throw not_found("device");
    return json_reply(device_json(*d));
  });

  user_route("POST", "/api/local_device/list-by-platform", [](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "ListDevicesByPlatformRequest");
    // Matched as exact text. A platform with no devices gives an empty list, not an error.
    auto platform = request.fields.text("platform");
    std::vector<const DeviceRecord*> matching;
    for (const auto& d : user.devices)
      if (d.platform == platform) matching.push_back(&d);
    return json_reply(devices_json(matching));
  });

  user_route("POST", "/api/local_device/list-all", [](UserState& user, const httplib::Request&) {
    std::vector<const DeviceRecord*> all;
    for (const auto& d : user.devices) all.push_back(&d);
    return json_reply(devices_json(all));
  });

  user_route("POST", "/api/encrypted_dek/get", [](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "GetEncryptedDekRequest");
    const auto* key = wrapped_key(user, key_type_of(request.fields));
    if (!key) throw not_found("encrypted DEK");
    return json_reply(Json{{"encrypted_key", encrypted_blob_json(key->encrypted_key)}, {"salt", key->salt}});
  });

  user_route("POST", "/api/encrypted_dek/store", [this](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "StoreEncryptedDekRequest");
    const Fields& body = request.fields;
    auto key_type = key_type_of(body);
    auto blob = read_encrypted_blob(body.object("encrypted_key"), body.name("encrypted_key"));
    auto salt = body.text("salt");
    // The copy stored last is the one a fetch returns: a store replaces its key type's copy.
    int stored_before = 0;
    // The count must be read before the erase, since old points into the vector being changed. A
    // first store gives times_stored 1 and a second gives 2.
    if (const auto* old = wrapped_key(user, key_type)) stored_before = old->times_stored;
    std::erase_if(user.wrapped_keys, [&](const WrappedKeyRecord& k) { return k.key_type == key_type; });
    // The record gets a fresh id on each store, so an id answered for an earlier copy no longer
    // names a stored key.
    user.wrapped_keys.push_back({new_id(), key_type, blob, salt, now(), stored_before + 1});
    return json_reply(Json{{"id", user.wrapped_keys.back().id}});
  });

  user_route("GET", "/api/dashboard/stats", [](UserState& user, const httplib::Request&) {
    std::int64_t files_protected = 0, original = 0, uploaded = 0, deduplicated = 0;
    for (const auto& file : user.files) {
      const FileVersionRecord* newest = nullptr;
      // Picks the highest protected version of the file. If versions 1 and 2 are protected with
      // 100 and 120 bytes and 3 is not, the file adds 120. On equal numbers the one met later
      // wins.
      for (auto at : user.file_versions(file.id)) {
        const auto& v = user.versions[at];
        if (is_protected(v.status) && (!newest || v.version >= newest->version)) newest = &v;
      }
      // A file without a protected version adds to neither the count nor the bytes.
      if (!newest) continue;
      ++files_protected;
      original += newest->size;
    }
    // These sums run over the files of every job, so a file handled by two jobs counts twice here,
    // while the original size above counts it once.
    for (const auto& job : user.backup_jobs)
      for (const auto& f : job.files) {
        uploaded += f.uploaded_size;
        deduplicated += f.deduplicated_size;
      }
    auto active =
        std::count_if(user.configs.begin(), user.configs.end(), [](const ConfigRecord& c) { return c.is_active; });
    return json_reply(Json{{"total_files_protected", files_protected},
                           {"total_original_bytes", original},
                           {"total_uploaded_bytes", uploaded},
                           {"total_deduplicated_bytes", deduplicated},
                           {"active_backup_configs", active},
                           {"total_backup_jobs", user.backup_jobs.size()},
                           {"total_restore_jobs", user.restore_jobs.size()}});
  });
}

}  // namespace vm::test
