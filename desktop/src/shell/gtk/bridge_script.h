#pragma once
// The script the window's top frame gets before any page script runs: the global object
// `window.vaultmere` the page binds to, {core: {invoke}, event: {listen}}. invoke(cmd, args)
// posts {token, cmd, args} to the script message handler "vaultmere" and settles with the
// reply's value or error exactly; listen(event, handler) subscribes through
// "plugin:event|listen" and resolves to a function that unsubscribes. Events arrive
// through `window.__vaultmereDispatch(event, id, handler, payload)` with the payload as
// JSON text, so that no emitted value ever becomes script text.
#include <string>
#include <string_view>

namespace vm::desktop {

inline constexpr std::string_view kBridgeHandler = "vaultmere";

// The script for a page whose calls carry `token` (hexadecimal), which proves they come
// from the top frame the script was given to.
std::string bridge_script(std::string_view token);

}  // namespace vm::desktop
