#pragma once
#include <string_view>

namespace vm::desktop {

// The Microsoft application id built into the program: a setting of the build (the CMake
// cache variable VAULTMERE_ONEDRIVE_CLIENT_ID), empty unless given when configuring. Used
// when ONEDRIVE_CLIENT_ID is unset.
std::string_view builtin_onedrive_client_id();

}  // namespace vm::desktop
