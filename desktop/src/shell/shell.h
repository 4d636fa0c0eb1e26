#pragma once
// The application handle: every platform facility the commands and the tray reach, each
// behind its interface. The desktop program fills it with the GTK backends, tests with the
// headless ones (shell/headless/). Copies share the facilities.
#include <filesystem>
#include <memory>

#include "shell/biometric_vault.h"
#include "shell/command_pool.h"
#include "shell/events.h"
#include "shell/folder_dialog.h"
#include "shell/host_name.h"
#include "shell/key_value_store.h"
#include "shell/known_folders.h"
#include "shell/machine_id.h"
#include "shell/main_thread.h"
#include "shell/opener.h"
#include "shell/program_launcher.h"
#include "shell/start_at_login.h"
#include "shell/tray.h"
#include "shell/updater_setup.h"
#include "shell/window.h"

namespace vm::desktop {

struct PeerRoutes;  // shell/peer_routes.h

struct Shell {
  std::shared_ptr<MainThread> main_thread;
  // Where commands, tray actions and event forwarders run.
  std::shared_ptr<CommandPool> pool;
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<KeyValueStores> stores;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<FolderDialog> folder_dialog;
  std::shared_ptr<KnownFolders> known_folders;
  std::shared_ptr<MachineIdSource> machine_id;
  std::shared_ptr<HostNameSource> host_name;
  std::shared_ptr<StartAtLogin> start_at_login;
  std::shared_ptr<BiometricVault> biometric_vault;
  std::shared_ptr<Tray> tray;
  std::shared_ptr<MainWindow> window;
  std::shared_ptr<AppLifecycle> lifecycle;
  // Where storages and sign-in providers are reached; none: production (peer_routes.h).
  std::shared_ptr<const PeerRoutes> peer_routes;
  // Updates: the build's updater settings (none unless given) and the program file they
  // replace, and how the replaced program is started.
  std::shared_ptr<const UpdaterSetup> updater = std::make_shared<const UpdaterSetup>();
  std::shared_ptr<ProgramLauncher> launcher = std::make_shared<SessionProgramLauncher>();
};

}  // namespace vm::desktop
