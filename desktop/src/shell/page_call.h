#pragma once
// A call of the window's page as the window hands it on: who called, and where its one
// answer goes. The window knows nothing of what answers it; the program connects it.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/events.h"

namespace vm::desktop {

inline constexpr std::string_view kAppOrigin = "vaultmere://localhost";
inline constexpr std::string_view kMainWindow = "main";

// Who called, as the window reports it.
struct CallOrigin {
  std::string window = std::string(kMainWindow);
  bool top_frame = true;
  std::string origin = std::string(kAppOrigin);
};

// The answer: `ok` with the reply's JSON, or not with the rejection's.
using PageReply = std::move_only_function<void(bool ok, std::string json)>;

// The command's name and its arguments (JSON), who called, where the page's subscriptions
// are delivered, and where the answer goes, exactly once and from any thread.
using PageCall = std::function<void(std::string name, std::string args_json, const CallOrigin& origin,
                                    std::shared_ptr<EventSink> events, PageReply reply)>;

}  // namespace vm::desktop
