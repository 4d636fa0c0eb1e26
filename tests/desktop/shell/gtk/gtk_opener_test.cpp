// Showing an item in the file manager through the GIO opener, against a session bus of the
// test's own: a file manager double on that bus (org.freedesktop.FileManager1) is asked to show
// the item, and when no file manager answers, the item's folder goes to the default handler
// of folders that GIO finds in the test's own XDG folders (a script that writes down what it
// was given). Each attempt runs in a child process, which reads the environment afresh.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/folder_commands.h"
#include "models/app.h"
#include "shell/gtk/gtk_opener.h"
#include "support/files/temp_dir.h"
#include "support/processes/child_process.h"
#include "support/processes/recording_script.h"
#include "support/processes/scoped_env.h"
#include "support/processes/session_bus.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileManagerXml =
    "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
    "<arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/>"
    "</method></interface></node>";

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A file manager on the session bus whose ShowItems answers ("answer") or fails ("refuse"):
// "ready" once it owns its name, then one line per call, the call's URIs between blanks.
int file_manager_child(const std::string& mode) {
  static bool refuse = mode == "refuse";
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(kFileManagerXml, &error) : nullptr;
  GDBusInterfaceVTable vtable{};
  vtable.method_call = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const gchar** uris = nullptr;
    const gchar* startup_id = nullptr;
    g_variant_get(parameters, "(^a&s&s)", &uris, &startup_id);
    std::string line;
    for (const gchar** uri = uris; uri && *uri; ++uri) line += (line.empty() ? "" : " ") + std::string(*uri);
    g_free(uris);
    say(line);
    if (refuse)
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
    else
      g_dbus_method_invocation_return_value(invocation, nullptr);
  };
  GVariant* owned = nullptr;
  if (node && g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                                nullptr, nullptr, &error) != 0)
    owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  guint32 reply = 0;
  if (owned) g_variant_get(owned, "(u)", &reply);
  if (reply != 1) {  // the primary owner
    std::fprintf(stderr, "file manager double: %s\n", error ? error->message : "the name is taken");
    return 2;
  }
  say("ready");
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
const test::ChildRole kFileManagerChild("file-manager-double", file_manager_child);

// The window's command with the GIO opener: "shown", or the command's error text.
int reveal_child(const std::string& path) {
  App app{.shell = Shell{.opener = std::make_shared<GioOpener>()}};
  auto shown = open_path_in_explorer(app, path);
  say(shown ? "shown" : shown.error().message());
  return 0;
}
const test::ChildRole kRevealChild("reveal-item", reveal_child);

TEST(GioOpener, RevealAsksTheFileManagerForTheItemElseOpensItsFolder) {
  if (!test::PrivateSessionBus::available())
    GTEST_SKIP() << "dbus-daemon is needed for a private session bus (scripts/bootstrap installs dbus)";
  test::TempDir dir;
  const fs::path top = fs::canonical(dir.path());
  fs::create_directories(top / "Mes photos/été 2024");
  const std::string item = (top / "Mes photos/été 2024").string();
  const std::string item_uri = "file://" + top.string() + "/Mes%20photos/%C3%A9t%C3%A9%202024";
  const std::string folder = (top / "Mes photos").string();
  test::PrivateSessionBus bus;
  // Nothing of the machine's own applications or settings.
  fs::create_directories(top / "none");
  test::ScopedEnv data_dirs("XDG_DATA_DIRS", (top / "none").string());
  test::ScopedEnv config_dirs("XDG_CONFIG_DIRS", (top / "none").string());
  test::ScopedEnv vfs("GIO_USE_VFS", "local");

  struct Case {
    std::string name;
    std::optional<std::string> file_manager;  // its mode; none: nobody owns the name
    bool session_bus;
    bool folder_handler;
    std::vector<std::string> asked;  // what the file manager was asked to show, call by call
    std::string reply;
    std::optional<std::string> handler_got;  // the folder handler's argument (a path: %f)
  };
  const std::vector<Case> cases = {
      {"a file manager answers", "answer", true, true, {item_uri}, "shown", std::nullopt},
      {"the file manager fails", "refuse", true, true, {item_uri}, "shown", folder},
      {"no file manager on the bus", std::nullopt, true, true, {}, "shown", folder},
      {"no session bus", std::nullopt, false, true, {}, "shown", folder},
      {"no file manager and no handler of folders",
       std::nullopt,
       true,
       false,
       {},
       "Cannot open folder: ",
       std::nullopt},
  };
  std::vector<fs::path> not_run;  // recordings that must stay missing
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path home = top / ("case-" + std::to_string(i));
    const fs::path recording = home / "handler-got";
    if (c.folder_handler) {
      test::write_recording_script(home / "folder-handler", recording);
      test::write_file(home / "data/applications/vaultmere-test-folders.desktop",
                       "[Desktop Entry]\nType=Application\nName=Folders\nExec=" + (home / "folder-handler").string() +
                           " %f\nMimeType=inode/directory;\n");
      test::write_file(home / "config/mimeapps.list",
                       "[Default Applications]\ninode/directory=vaultmere-test-folders.desktop\n");
    }
    test::ScopedEnv data_home("XDG_DATA_HOME", (home / "data").string());
    test::ScopedEnv config_home("XDG_CONFIG_HOME", (home / "config").string());
    test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS",
                            c.session_bus ? bus.address() : "unix:path=" + (home / "no-bus").string());

    std::optional<test::ChildProcess> file_manager;
    if (c.file_manager) {
      file_manager.emplace(test::ChildProcess::start("file-manager-double", *c.file_manager));
      ASSERT_EQ(file_manager->read_line(), "ready");
    }
    auto reveal = test::ChildProcess::start("reveal-item", item);
    auto reply = reveal.read_line();
    EXPECT_EQ(reveal.wait(), 0);
    ASSERT_TRUE(reply);
    if (c.reply == "shown")
      EXPECT_EQ(*reply, "shown");
    else
      EXPECT_TRUE(reply->starts_with(c.reply) && reply->size() > c.reply.size()) << *reply;

    std::vector<std::string> asked;
    if (file_manager) {
      file_manager->kill();
      while (auto line = file_manager->read_line()) asked.push_back(*line);
    }
    EXPECT_EQ(asked, c.asked);
    if (c.handler_got)
      EXPECT_EQ(test::wait_for_file(recording),
                "1\n" + (home / "folder-handler").string() + "\n" + *c.handler_got + "\n");
    else
      not_run.push_back(recording);
  }
  // Looked at last, so that a handler started by mistake had the time to write.
  for (const auto& recording : not_run) EXPECT_FALSE(fs::exists(recording)) << recording;
}

}  // namespace
}  // namespace vm::desktop
