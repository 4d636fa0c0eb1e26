#pragma once
// Files the page saves (a link with a download name to a blob of its own page, such as the
// recovery key). The web view fetches the file into a private folder (mode 0700); then a
// Save dialog asks where it goes, offering the page's file name in the user's download
// folder. The file is written readable by its owner only, since what the page saves is a
// secret; Cancel writes nothing. The private copy is removed either way. Each download ends
// with a "download-finished" event (api_types/download.h) to the page: saved, cancelled, or
// not saved and why (a folder that takes no file, a full disk), so that the page can tell
// the person and never goes on as if the file were saved.
//
// On the GTK thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "shell/events.h"

namespace vm::desktop {

class PageDownloads {
 public:
  // Takes the downloads of `context`; the Save dialogs stand over `parent`; outcomes go to
  // `events`.
  PageDownloads(WebKitWebContext* context, GtkWindow* parent, std::shared_ptr<EventEmitter> events);
  ~PageDownloads();
  PageDownloads(const PageDownloads&) = delete;
  PageDownloads& operator=(const PageDownloads&) = delete;

 private:
  static void on_started(WebKitWebContext* context, WebKitDownload* download, gpointer self);

  WebKitWebContext* context_;
  GtkWindow* parent_;
  std::shared_ptr<EventEmitter> events_;
};

}  // namespace vm::desktop
