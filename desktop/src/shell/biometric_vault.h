#pragma once
// The platform's credential vault with user verification, for biometric unlock: a status
// query, a read that verifies the user first, a write and a removal. The calls block (a
// verification prompt occupies the calling command's thread).
#include <expected>
#include <string>
#include <string_view>

#include "domain/secret.h"

namespace vm::desktop {

struct BiometricStatus {
  bool is_available = false;
  std::string biometry_type;
  bool operator==(const BiometricStatus&) const = default;
};

class BiometricVault {
 public:
  virtual ~BiometricVault() = default;
  virtual std::expected<BiometricStatus, std::string> status() const = 0;
  // The entry's data once the user is verified (`reason` is shown to them).
  virtual std::expected<SecretString, std::string> read_verified(std::string_view domain, std::string_view name,
                                                                 std::string_view reason) = 0;
  virtual std::expected<void, std::string> write(std::string_view domain, std::string_view name,
                                                 const SecretString& data) = 0;
  // True when an entry was removed, false when there was none.
  virtual std::expected<bool, std::string> remove(std::string_view domain, std::string_view name) = 0;
};

}  // namespace vm::desktop
