#pragma once
// Files the page saves (a link with a download name to a blob of its own page, such as the
// recovery key). The web view fetches the file into a private folder (mode 0700); then a
// Save dialog asks where it goes, offering the page's file name in the user's download
// folder. The file is written readable by its owner only, since what the page saves is a
// secret; Cancel writes nothing. The private copy is removed either way.
//
// On the GTK thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vm::desktop {

class PageDownloads {
 public:
  // Takes the downloads of `context`; the Save dialogs stand over `parent`.
  PageDownloads(WebKitWebContext* context, GtkWindow* parent);
  ~PageDownloads();
  PageDownloads(const PageDownloads&) = delete;
  PageDownloads& operator=(const PageDownloads&) = delete;

 private:
  static void on_started(WebKitWebContext* context, WebKitDownload* download, gpointer self);

  WebKitWebContext* context_;
  GtkWindow* parent_;
};

}  // namespace vm::desktop
