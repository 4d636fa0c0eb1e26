/*
 * Turns paths into file URIs and hands them to GIO for the default application. Revealing an item
 * first asks the file manager over the session bus and, when that gives no reply, opens the item's
 * folder instead.
 */
#include "shell/gtk/gtk_opener.h"

#include <gio/gio.h>

#include <string>

namespace vm::desktop {
namespace {

std::expected<void, std::string> launch(const char* uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return {};
  std::string text = error ? error->message : "cannot open " + std::string(uri);
  if (error) g_error_free(error);
  return std::unexpected(std::move(text));
}

std::expected<std::string, std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  // GLib builds a URI only from an absolute path, so a relative one is first resolved against the
  // working directory.
  char* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error ? error->message : "not a file name";
    if (error) g_error_free(error);
    return std::unexpected(std::move(text));
  }
  std::string out = uri;
  g_free(uri);
  return out;
}

}  // namespace

std::expected<void, std::string> GioOpener::open_url(std::string_view url) const {
  return launch(std::string(url).c_str());
}

std::expected<void, std::string> GioOpener::open_path(const std::filesystem::path& path) const {
  auto uri = file_uri(path);
  if (!uri) return std::unexpected(uri.error());
  return launch(uri->c_str());
}

std::expected<void, std::string> GioOpener::reveal_item(const std::filesystem::path& path) const {
  auto uri = file_uri(path);
  if (!uri) return std::unexpected(uri.error());
  GError* error = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    const char* uris[] = {uri->c_str(), nullptr};
    // The caller's thread blocks here for up to 5000 ms. The ^as part reads uris up to its closing
    // nullptr, so the array must keep it.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  // A missing bus and a failed call end here alike; the error is dropped because the folder is
  // still to be tried.
  if (error) g_error_free(error);
  // No file manager answers: at least its folder.
  auto parent = file_uri(std::filesystem::absolute(path).parent_path());
  if (!parent) return std::unexpected(parent.error());
  return launch(parent->c_str());
}

}  // namespace vm::desktop
