#include "router/router.h"

#include <exception>

#include "config/builtin_permissions.h"
#include "runtime/thread_traces.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

namespace {

bool granted(const config::ResolvedPermissions& table, std::string_view command, const CallOrigin& origin) {
  // One web view per window: it carries the window's label.
  config::Caller caller{origin.window, origin.window, std::nullopt};
  if (origin.origin != kAppOrigin) caller.remote_url = origin.origin;
  return config::authorize_plugin_command(table, command, caller).has_value();
}

}  // namespace

bool default_plugin_permission(std::string_view command, const CallOrigin& origin) {
  static const config::ResolvedPermissions table = config::builtin_window_permissions().value();
  return granted(table, command, origin);
}

PluginPermission plugin_permission(std::shared_ptr<const config::ResolvedPermissions> table) {
  return [table = std::move(table)](std::string_view command, const CallOrigin& origin) {
    return granted(*table, command, origin);
  };
}

Router::Router(std::shared_ptr<const CommandTable> table, App app, std::shared_ptr<EventHub> events,
               PluginPermission permission)
    : table_(std::move(table)), app_(std::move(app)), events_(std::move(events)), permission_(std::move(permission)) {}

void Router::invoke(std::string name, std::string args_json, const CallOrigin& origin, std::shared_ptr<EventSink> sink,
                    Responder respond) const {
  // The text may hold a password: from here on it lives in one wiping buffer, dropped (and
  // wiped) when the call ends, whichever way it ends; what copying it left on this thread
  // goes after it.
  ScrubThreadTracesOnExit scrub;
  SecretString args = SecretString::adopt(args_json);
  if (origin.window != kMainWindow || !origin.top_frame || origin.origin != kAppOrigin)
    return respond(InvokeOutcome::rejection_text("Command " + name + " not allowed from this page"));

  if (name.starts_with(kPluginPrefix)) {
    if (!permission_(name, origin))
      return respond(InvokeOutcome::rejection_text("Command " + name + " not allowed by ACL"));
    // Subscriptions are only bookkeeping: answered here, so that a subscription exists
    // before the page can be told it does.
    if (name == kListenCommand) return respond(listen(CallArgs::parse(std::move(args)), std::move(sink)));
    if (name == kUnlistenCommand) return respond(unlisten(CallArgs::parse(std::move(args))));
    return respond(InvokeOutcome::rejection_text("Command " + name + " not found"));
  }

  const CommandTable::Entry* entry = table_->find(name);
  if (!entry) return respond(InvokeOutcome::rejection_text("Command " + name + " not found"));

  app_.shell.pool->spawn([table = table_, entry, app = app_, name = std::move(name), args = std::move(args),
                          respond = std::move(respond)]() mutable {
    InvokeOutcome outcome;
    try {
      // Dropped with this block, so the text is wiped as soon as the command returns.
      CallArgs call_args = CallArgs::parse(std::move(args));
      outcome = entry->run(app, call_args);
    } catch (const std::exception& e) {
      // A command must not leave its caller waiting forever, whatever went wrong in it.
      outcome = InvokeOutcome::rejection(command_error_from_string("Command " + name + " failed: " + e.what()));
    }
    respond(std::move(outcome));
  });
}

InvokeOutcome Router::listen(const CallArgs& args, std::shared_ptr<EventSink> sink) const {
  auto event = detail::read_arg<std::string>(kListenCommand, "event", args);
  if (!event) return InvokeOutcome::rejection_text(event.error());
  auto handler = detail::read_arg<std::uint64_t>(kListenCommand, "handler", args);
  if (!handler) return InvokeOutcome::rejection_text(handler.error());
  if (!sink)
    return InvokeOutcome::rejection_text("Command " + std::string(kListenCommand) + " has no page to deliver to");
  return InvokeOutcome::reply(std::to_string(events_->listen(std::move(*event), *handler, std::move(sink))));
}

InvokeOutcome Router::unlisten(const CallArgs& args) const {
  auto event = detail::read_arg<std::string>(kUnlistenCommand, "event", args);
  if (!event) return InvokeOutcome::rejection_text(event.error());
  auto id = detail::read_arg<std::uint64_t>(kUnlistenCommand, "eventId", args);
  if (!id) return InvokeOutcome::rejection_text(id.error());
  events_->unlisten(*event, *id);
  return InvokeOutcome::reply("null");
}

}  // namespace vm::desktop
