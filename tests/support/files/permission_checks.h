#pragma once
// Permission checks apply to the calling thread even when it runs as root: the capabilities
// that bypass them are dropped from its effective set for the object's lifetime.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vm::test {

class PermissionChecksEnforced {
 public:
  PermissionChecksEnforced() {
    syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    syscall(SYS_capset, &header_, reduced);
  }
  ~PermissionChecksEnforced() { syscall(SYS_capset, &header_, saved_); }
  PermissionChecksEnforced(const PermissionChecksEnforced&) = delete;
  PermissionChecksEnforced& operator=(const PermissionChecksEnforced&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

}  // namespace vm::test
