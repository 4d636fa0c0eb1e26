/*
 * Carries a page download from the web view to a file the user picks. A Download record is
 * attached to the WebKitDownload when it starts, gets its name and private folder when the
 * destination is decided, and moves to the Save dialog once the fetch has finished. Whichever
 * object holds the record frees it through drop_download, and with it the private copy. The
 * outcome is reported at the point where the path ends: refusal, failure, cancel or save.
 */
#include "shell/gtk/gtk_downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "adapters/user_folders.h"
#include "api_types/download.h"
#include "domain/secret.h"
#include "log/log.h"
#include "shell/atomic_file.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGtkDownloadsLog = "desktop_lib::shell";
// The same key serves both holders, the WebKitDownload first and the dialog later.
constexpr char kStateKey[] = "vaultmere-download";
constexpr std::string_view kDownloadFinished = "download-finished";

// One download: its private copy and the name the page gave it. Dropping it removes the copy.
struct Download {
  GtkWindow* parent = nullptr;  // a reference of its own
  std::shared_ptr<EventEmitter> events;
  std::string folder;  // mode 0700, made for this download alone
  std::string name;
  // Set before a refusal or failure is reported, so that the signals that follow neither report
  // again nor open a dialog.
  bool failed = false;

  // The page hears once what became of it.
  void finish(bool saved, std::optional<std::string> error = std::nullopt) const {
    if (!events) return;
    (void)emit_event(*events, kDownloadFinished, api::DownloadOutcome{name, saved, std::move(error)});
  }

  ~Download() {
    if (!folder.empty()) {
      // The error_code overload keeps a failed removal from throwing out of the destructor.
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
    if (parent) g_object_unref(parent);
  }
  std::string copy() const { return folder + "/download"; }
};

void drop_download(gpointer data) { delete static_cast<Download*>(data); }

// The last component of the page's name: the dialog offers a name, never a folder.
std::string offered_name(const char* suggested) {
  std::string name = suggested ? suggested : "";
  // "keys/recovery.txt" becomes "recovery.txt"; "keys/" leaves nothing and falls to "download", as
  // do a null name, "." and "..".
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

std::expected<SecretBytes, std::string> read_copy(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open the download: " + std::string(std::strerror(errno)));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, since close may overwrite errno.
    int error = errno;
    ::close(fd);
    return std::unexpected("cannot read the download: " + std::string(std::strerror(error)));
  }
  // The buffer takes the size seen now: an empty file skips the loop and gives empty bytes, and a
  // file that ends sooner makes read return 0, which is reported as EIO rather than returned
  // short.
  SecretBytes bytes(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected("cannot read the download: " + std::string(std::strerror(error)));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bytes;
}

// The private copy in the file the user chose, mode 0600 from its creation on (a file
// already there is replaced, never rewritten in place with its old mode).
std::expected<void, std::string> save_copy(const Download& download, const fs::path& target) {
  // Read in full before the target's folder is touched, so an unreadable copy leaves no trace
  // there.
  auto bytes = read_copy(download.copy());
  if (!bytes) return std::unexpected(bytes.error());
  auto file = AtomicReplacement::create(target, 0600);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes->span()); !written) return written;
  return file->commit();
}

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer) {
  auto* download = static_cast<Download*>(g_object_get_data(G_OBJECT(dialog), kStateKey));
  // Null both on cancel and when the chosen place has no local file name; both are reported as not
  // saved, without an error.
  char* chosen = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
  if (!chosen) {
    log::debug(kGtkDownloadsLog, "Download not saved", {{"name", download->name}});
    download->finish(false);
  } else if (auto saved = save_copy(*download, chosen); saved) {
    log::info(kGtkDownloadsLog, "Download saved", {{"path", chosen}});
    download->finish(true);
  } else {
    log::warn(kGtkDownloadsLog, "Download not saved", {{"path", chosen}, {"error", saved.error()}});
    download->finish(false, saved.error());
  }
  g_free(chosen);
  // Drops the private copy with the dialog.
  g_object_unref(dialog);
}

void ask_where(Download* download) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Save File", download->parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  g_object_set_data_full(G_OBJECT(dialog), kStateKey, download, drop_download);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (auto folder = user_folder(UserFolder::Downloads)) {
    std::error_code ignored;
    if (fs::is_directory(*folder, ignored)) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
  }
  gtk_file_chooser_set_current_name(chooser, download->name.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), nullptr);
  // Returns at once; the reference made above stays with the open dialog until on_save_response
  // gives it up.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  auto* state = static_cast<Download*>(g_object_get_data(G_OBJECT(download), kStateKey));
  // Set first, so that a refusal below can name the file to the page.
  state->name = offered_name(suggested);
  std::string pattern = std::string(g_get_user_runtime_dir()) + "/vaultmere-download-XXXXXX";
  // Replaces the X's in pattern in place, so pattern names the new folder afterwards.
  if (!g_mkdtemp_full(pattern.data(), 0700)) {
    std::string why = std::string("no private folder: ") + std::strerror(errno);
    log::warn(kGtkDownloadsLog, "Download refused", {{"error", why}});
    // webkit_download_cancel leads to the failed signal, where on_failed must already see this
    // mark; otherwise the page would hear a second outcome.
    state->failed = true;
    state->finish(false, why);
    webkit_download_cancel(download);
    return TRUE;
  }
  state->folder = pattern;
  char* uri = g_filename_to_uri(state->copy().c_str(), nullptr, nullptr);
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
  auto* state = static_cast<Download*>(g_object_get_data(G_OBJECT(download), kStateKey));
  if (!state || state->failed) return;  // refused already, and told so
  state->failed = true;
  std::string why = error ? error->message : "the download failed";
  log::warn(kGtkDownloadsLog, "Download failed", {{"name", state->name}, {"error", why}});
  state->finish(false, why);
}

void on_finished(WebKitDownload* download, gpointer) {
  auto* state = static_cast<Download*>(g_object_get_data(G_OBJECT(download), kStateKey));
  // WebKit emits finished after a failure too. No folder means that no destination was set and
  // there is no copy to save.
  if (!state || state->failed || state->folder.empty()) return;  // dropped with the download
  // Stealing takes the record without running drop_download; otherwise the copy would be deleted
  // with the WebKitDownload while the dialog still needs it.
  ask_where(static_cast<Download*>(g_object_steal_data(G_OBJECT(download), kStateKey)));
}

}  // namespace

PageDownloads::PageDownloads(WebKitWebContext* context, GtkWindow* parent, std::shared_ptr<EventEmitter> events)
    : context_(context), parent_(parent), events_(std::move(events)) {
  g_signal_connect(context_, "download-started", G_CALLBACK(&PageDownloads::on_started), this);
}

// The handler carries this as its data, so it must go before the object does. Downloads already
// started hold their own references and run on to their end.
PageDownloads::~PageDownloads() { g_signal_handlers_disconnect_by_data(context_, this); }

void PageDownloads::on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<PageDownloads*>(data);
  auto* state = new Download;
  state->parent = GTK_WINDOW(g_object_ref(self->parent_));
  state->events = self->events_;
  g_object_set_data_full(G_OBJECT(download), kStateKey, state, drop_download);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace vm::desktop
