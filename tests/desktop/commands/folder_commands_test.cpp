// The folder and file commands through the dispatcher, with the headless dialog, known
// folders and opener.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/desktop/job_fixture.h"

namespace vm::test {
namespace {

namespace fs = std::filesystem;
using desktop::KnownFolder;

class FolderCommandsTest : public JobCommandsTest {
 protected:
  // The path goes into the JSON unescaped, so it must not contain quotes or backslashes.
  static std::string path_arg(const std::string& p) { return R"({"path":")" + p + "\"}"; }
  std::vector<std::string> opened() { return shell->opener().calls(); }
};

TEST_F(FolderCommandsTest, C6ThePickedFolderIsTheReplyAndACancelledDialogIsNull) {
  TempDir dir;
  // The byte 0xFF never occurs in valid UTF-8, though a file system may accept it in a name.
  fs::create_directory(dir / "bad\xff");
  // When ok is true, reply_or_message is the whole JSON reply, quotes included; otherwise it is
  // the text of an internal error.
  struct Case {
    const char* name;
    std::function<void()> script;
    bool ok;
    std::string reply_or_message;
  };
  const std::vector<Case> cases = {
      {"a folder", [&] { shell->folder_dialog().answer(dir.path()); }, true, "\"" + dir.path().string() + "\""},
      {"cancelled", [&] { shell->folder_dialog().answer(std::nullopt); }, true, "null"},
      {"the dialog went away", [&] { shell->folder_dialog().fail("Dialog cancelled"); }, false, "Dialog cancelled"},
      // Its text with U+FFFD would name a folder that does not exist.
      {"a name that is not UTF-8", [&] { shell->folder_dialog().answer(dir / "bad\xff"); }, false,
       "Path contains invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer has to be in place before the command asks for it.
    c.script();
    auto out = shell->invoke("pick_directory");
    if (c.ok)
      EXPECT_EQ(out.json, c.reply_or_message);
    else
      expect_rejected(out, "internal", c.reply_or_message);
  }
  // One title per case shows that each call opened exactly one dialog, including those that ended
  // in an error.
  EXPECT_EQ(shell->folder_dialog().titles(), std::vector<std::string>(cases.size(), ""));
}

TEST_F(FolderCommandsTest, P10FiveNamesResolveByteForByte) {
  const std::vector<std::pair<std::string, KnownFolder>> names = {{"Home", KnownFolder::Home},
                                                                  {"Desktop", KnownFolder::Desktop},
                                                                  {"Documents", KnownFolder::Documents},
                                                                  {"Pictures", KnownFolder::Pictures},
                                                                  {"Downloads", KnownFolder::Downloads}};
  for (const auto& [name, folder] : names) {
    SCOPED_TRACE(name);
    // Before a path is set, a recognised name fails with "unknown path", while an unrecognised one
    // fails further down with "Unknown directory". The two messages tell a missing folder from a
    // wrong name.
    expect_rejected(shell->invoke("resolve_standard_dir", R"({"dir":")" + name + "\"}"), "internal", "unknown path");
    // Each folder gets a path built from its own name, such as /home/u/Home-folder, so two names
    // mapped to the same folder would be noticed.
    shell->known_folders().set(folder, "/home/u/" + name + "-folder");
    EXPECT_EQ(shell->invoke("resolve_standard_dir", R"({"dir":")" + name + "\"}").json,
              "\"/home/u/" + name + "-folder\"");
  }
  // Matching is exact: case and surrounding spaces count, and the message repeats the name
  // untrimmed.
  for (std::string dir : {"desktop", " Home", "Home ", "", "Music"}) {
    SCOPED_TRACE("[" + dir + "]");
    expect_rejected(shell->invoke("resolve_standard_dir", R"({"dir":")" + dir + "\"}"), "internal",
                    "Unknown directory: " + dir);
  }
  shell->known_folders().set(KnownFolder::Pictures, "/home/u/Bilder\xff");
  expect_rejected(shell->invoke("resolve_standard_dir", R"({"dir":"Pictures"})"), "internal",
                  "Path contains invalid UTF-8");
}

TEST_F(FolderCommandsTest, OpenFileHandsThePathOnUnchecked) {
  TempDir dir;
  EXPECT_EQ(shell->invoke("open_file", path_arg(dir.path().string())).json, "null");
  // Neither a missing file nor the ".." is looked at; the opener receives the text exactly as
  // given.
  EXPECT_EQ(shell->invoke("open_file", path_arg("relative/../missing file.txt")).json, "null");
  shell->opener().failures().fail_next("no application for this file");
  expect_rejected(shell->invoke("open_file", path_arg("/x.unknown")), "internal",
                  "Cannot open file: no application for this file");
  // The failed attempt is listed too, so the opener was really asked and the rejection carries its
  // own reason.
  EXPECT_EQ(opened(), (std::vector<std::string>{"path:" + dir.path().string(), "path:relative/../missing file.txt",
                                                "path:/x.unknown"}));
}

TEST_F(FolderCommandsTest, P11AFileShowsItsFolderAndAFolderShowsItself) {
  TempDir dir;
  auto file = dir.write("docs/report.pdf", "pdf");
  fs::create_symlink(file, dir / "link.pdf");
  fs::create_symlink(dir / "docs", dir / "docs-link");
  // The expected paths are made canonical because the temporary directory may itself lie behind a
  // symbolic link.
  const auto docs = fs::canonical(dir / "docs").string();
  const auto top = fs::canonical(dir.path()).string();
  struct Case {
    std::string path;
    std::string revealed;
  };
  // The two links differ. link.pdf points into docs but shows the top folder, since the link's own
  // location counts for a file; docs-link is followed and shows docs.
  for (const auto& c : std::vector<Case>{{file.string(), docs},
                                         {(dir / "docs").string(), docs},
                                         {(dir / "link.pdf").string(), top},
                                         {(dir / "docs-link").string(), docs}}) {
    SCOPED_TRACE(c.path);
    shell->opener().failures().clear();
    auto before = opened().size();
    EXPECT_EQ(shell->invoke("open_path_in_explorer", path_arg(c.path)).json, "null");
    // Calls add up over the cases, so growth by exactly one is checked before the last entry is
    // read.
    ASSERT_EQ(opened().size(), before + 1);
    EXPECT_EQ(opened().back(), "reveal:" + c.revealed);
  }
}

TEST_F(FolderCommandsTest, WhatCannotBeShownIsRefusedBeforeTheFileManager) {
  TempDir dir;
  expect_rejected(shell->invoke("open_path_in_explorer", path_arg((dir / "gone").string())), "internal",
                  "Cannot open folder: " + (dir / "gone").string() + ": No such file or directory");
  // The root exists and is a folder, but it is refused because it has no parent.
  expect_rejected(shell->invoke("open_path_in_explorer", path_arg("/")), "internal",
                  "Cannot open folder: / has no parent folder");
  // This has to come before the last case, which does reach the opener.
  EXPECT_TRUE(opened().empty());
  // Here the path is fine and the file manager itself fails; its reason follows the same prefix,
  // without the path.
  shell->opener().failures().fail_next("no file manager");
  expect_rejected(shell->invoke("open_path_in_explorer", path_arg(dir.path().string())), "internal",
                  "Cannot open folder: no file manager");
}

}  // namespace
}  // namespace vm::test
