#include "shell/gtk/gtk_folder_dialog.h"

#include <string>

namespace vm::desktop {

std::expected<std::optional<std::filesystem::path>, std::string> GtkFolderDialog::pick_folder(std::string_view title) {
  return run_on_main(*main_, [&]() -> std::expected<std::optional<std::filesystem::path>, std::string> {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(std::string(title).c_str(), parent_,
                                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    std::optional<std::filesystem::path> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = std::filesystem::path(name);
        g_free(name);
      }
    }
    g_object_unref(dialog);
    return chosen;
  });
}

}  // namespace vm::desktop
