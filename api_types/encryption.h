#pragma once
// The window's commands on the data-encryption key: setting it up, unlocking it with the
// password or the recovery key, changing the password, making a recovery key, and the
// status of biometric unlock. Passwords and recovery-key texts are SecretText.
#include <string>

#include "api_types/json/json.h"
#include "api_types/secret_text.h"

namespace vm::api {

struct SetupEncryptionRequest {
  SecretText password;
  bool operator==(const SetupEncryptionRequest&) const = default;
};
VM_JSON_RECORD(SetupEncryptionRequest, field("password", &Self::password))

struct UnlockEncryptionRequest {
  SecretText password;
  bool operator==(const UnlockEncryptionRequest&) const = default;
};
VM_JSON_RECORD(UnlockEncryptionRequest, field("password", &Self::password))

struct ChangeEncryptionPasswordRequest {
  SecretText current_password;
  SecretText new_password;
  bool operator==(const ChangeEncryptionPasswordRequest&) const = default;
};
VM_JSON_RECORD(ChangeEncryptionPasswordRequest, field("current_password", &Self::current_password),
               field("new_password", &Self::new_password))

struct ChangePasswordAfterRecoveryRequest {
  SecretText new_password;
  bool operator==(const ChangePasswordAfterRecoveryRequest&) const = default;
};
VM_JSON_RECORD(ChangePasswordAfterRecoveryRequest, field("new_password", &Self::new_password))

// The recovery key as the user typed it.
struct UnlockWithRecoveryKeyRequest {
  SecretText recovery_key;
  bool operator==(const UnlockWithRecoveryKeyRequest&) const = default;
};
VM_JSON_RECORD(UnlockWithRecoveryKeyRequest, field("recovery_key", &Self::recovery_key))

// The new recovery key's text: shown to the user once, kept nowhere.
struct ExportRecoveryKeyResponse {
  SecretText recovery_key;
  bool operator==(const ExportRecoveryKeyResponse&) const = default;
};
VM_JSON_RECORD(ExportRecoveryKeyResponse, field("recovery_key", &Self::recovery_key))

// Whether the platform can verify the user for biometric unlock, and the kind of biometry
// ("None", "Auto", "TouchID", "FaceID").
struct BiometricStatusResponse {
  bool is_available = false;
  std::string biometry_type;
  bool operator==(const BiometricStatusResponse&) const = default;
};
VM_JSON_RECORD(BiometricStatusResponse, field("is_available", &Self::is_available),
               field("biometry_type", &Self::biometry_type))

// Compiled once, in encryption.cpp.
#define VM_API_ENCRYPTION_CODECS                                                                   \
  SetupEncryptionRequest, UnlockEncryptionRequest, ChangeEncryptionPasswordRequest,                \
      ChangePasswordAfterRecoveryRequest, UnlockWithRecoveryKeyRequest, ExportRecoveryKeyResponse, \
      BiometricStatusResponse
VM_JSON_COMPILED(VM_API_ENCRYPTION_CODECS)

}  // namespace vm::api
