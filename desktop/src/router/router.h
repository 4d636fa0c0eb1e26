#pragma once
// The one way a call of the window reaches a command, for the GTK window and the headless
// shell alike. In order: the caller must be the top frame of the window "main" showing the
// app's own origin; "plugin:event|listen" and "plugin:event|unlisten" subscribe the page to
// events; any other "plugin:" name is refused unless the plug-in permissions grant it (none
// does); then the command table, whose names match whole and case-sensitively.
//
// Refusals are plain texts: "Command {name} not allowed from this page", "Command {name}
// not allowed by ACL", "Command {name} not found", and the argument texts of CommandTable.
// A command runs on the command pool, never on the calling thread, and answers through
// its responder exactly once, from whatever thread it ends on.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/command_table.h"
#include "config/permissions/resolved_permissions.h"
#include "models/app.h"
#include "shell/events.h"
#include "shell/page_call.h"

namespace vm::desktop {

inline constexpr std::string_view kListenCommand = "plugin:event|listen";
inline constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";

// Whether a "plugin:" command may be called from `origin`. The default asks the window's
// permission table compiled into the program (desktop/config/), which grants the two event
// commands only; `plugin_permission` asks a given table.
using PluginPermission = std::function<bool(std::string_view command, const CallOrigin& origin)>;
bool default_plugin_permission(std::string_view command, const CallOrigin& origin);
PluginPermission plugin_permission(std::shared_ptr<const config::ResolvedPermissions> table);

using Responder = std::move_only_function<void(InvokeOutcome)>;

class Router {
 public:
  Router(std::shared_ptr<const CommandTable> table, App app, std::shared_ptr<EventHub> events,
         PluginPermission permission = default_plugin_permission);

  // `events` is where the calling page's subscriptions are delivered.
  void invoke(std::string name, std::string args_json, const CallOrigin& origin, std::shared_ptr<EventSink> events,
              Responder respond) const;

 private:
  InvokeOutcome listen(const CallArgs& args, std::shared_ptr<EventSink> sink) const;
  InvokeOutcome unlisten(const CallArgs& args) const;

  std::shared_ptr<const CommandTable> table_;
  App app_;
  std::shared_ptr<EventHub> events_;
  PluginPermission permission_;
};

}  // namespace vm::desktop
