#pragma once
// The GTK folder chooser, shown over the main window.
#include <gtk/gtk.h>

#include <memory>

#include "shell/folder_dialog.h"
#include "shell/main_thread.h"

namespace vm::desktop {

class GtkFolderDialog final : public FolderDialog {
 public:
  // `parent` may be null.
  GtkFolderDialog(std::shared_ptr<MainThread> main, GtkWindow* parent) : main_(std::move(main)), parent_(parent) {}
  std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(std::string_view title) override;

 private:
  std::shared_ptr<MainThread> main_;
  GtkWindow* parent_;
};

}  // namespace vm::desktop
