// The GTK folder chooser's road from a command's thread to the main loop and back.
#include <gtest/gtest.h>

#include <future>

#include "shell/gtk/gtk_folder_dialog.h"

namespace vm::desktop {
namespace {

// A main loop that is ending: what is posted to it is dropped unrun.
class EndingMainThread final : public MainThread {
 public:
  void post(std::move_only_function<void()> work) override { work = nullptr; }
  bool is_current() const override { return false; }
};

TEST(GtkFolderDialogTest, P4ADialogTheLoopNeverShowsAnswersDialogCancelled) {
  GtkFolderDialog dialog(std::make_shared<EndingMainThread>(), nullptr);
  auto picked = std::async(std::launch::async, [&] { return dialog.pick_folder(""); });
  ASSERT_EQ(picked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto answer = picked.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Dialog cancelled");
}

}  // namespace
}  // namespace vm::desktop
