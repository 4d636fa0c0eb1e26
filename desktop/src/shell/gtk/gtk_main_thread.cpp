#include "shell/gtk/gtk_main_thread.h"

#include <glib.h>

namespace vm::desktop {

GtkMainThread::~GtkMainThread() {
  std::lock_guard lock(mutex_);
  if (source_ != 0) g_source_remove(source_);
}

void GtkMainThread::post(std::move_only_function<void()> work) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
  if (source_ != 0) return;
  // An idle source rather than g_main_context_invoke, which runs at once on the loop's own
  // thread and would overtake work posted earlier.
  source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkMainThread::drain, this, nullptr);
}

int GtkMainThread::drain(void* data) {
  auto* self = static_cast<GtkMainThread*>(data);
  while (true) {
    std::move_only_function<void()> work;
    {
      std::lock_guard lock(self->mutex_);
      if (self->queue_.empty()) {
        self->source_ = 0;
        return G_SOURCE_REMOVE;
      }
      work = std::move(self->queue_.front());
      self->queue_.pop_front();
    }
    work();
  }
}

}  // namespace vm::desktop
