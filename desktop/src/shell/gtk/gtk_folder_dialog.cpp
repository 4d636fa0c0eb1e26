#include "shell/gtk/gtk_folder_dialog.h"

#include <future>
#include <string>

namespace vm::desktop {
namespace {

using Answer = std::expected<std::optional<std::filesystem::path>, std::string>;

Answer show(const std::string& title, GtkWindow* parent) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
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
}

}  // namespace

std::expected<std::optional<std::filesystem::path>, std::string> GtkFolderDialog::pick_folder(std::string_view title) {
  if (main_->is_current()) return show(std::string(title), parent_);
  // The answer travels with the posted work: work the loop drops unrun (it is ending) breaks
  // the promise instead of leaving the caller waiting for ever.
  std::promise<Answer> answer;
  auto outcome = answer.get_future();
  main_->post([answer = std::move(answer), title = std::string(title), parent = parent_]() mutable {
    answer.set_value(show(title, parent));
  });
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("Dialog cancelled"));
  }
}

}  // namespace vm::desktop
