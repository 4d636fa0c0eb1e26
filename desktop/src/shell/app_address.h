#pragma once
// How the window reads an address of its own scheme. The navigation check and the scheme's
// handler both read through here, so the page is only let go where the handler serves it.
#include <optional>
#include <string>
#include <string_view>

namespace vm::desktop {

// What the scheme serves for `uri`: the request path (the path with its query, "/" first),
// or nothing when `uri` is not an address of the app: another scheme, an authority other
// than "localhost" (user information, a port, another host), or a space, control or
// non-ASCII byte anywhere. Scheme and host are read as WebKit writes them, in any case. The
// fragment stays with the page and is not part of the path.
std::optional<std::string> app_address(std::string_view uri);

}  // namespace vm::desktop
