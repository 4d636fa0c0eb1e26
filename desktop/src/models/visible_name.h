#pragma once
// Names the program draws itself (the tray's entries), drawn as the page draws them
// (web_ui/src/helpers/visible_name.ts), and held to the same table of cases
// (tests/fixtures/visible_names): a character that draws nothing, draws like another one or
// moves the text around it becomes a token "⟨U+202E⟩", so that two names that differ never
// draw alike and "invoice\u202Efdp.desktop" cannot pass for "invoicepotksed.pdf"; a name
// holding letters of a right-to-left script is put in a left-to-right isolate.
//
// Tokens: control and format characters, line and paragraph separators, default-ignorable
// characters, every space but U+0020, the spaces at either end of the name, and "⟨" itself
// (so that typed text never reads as a token). Kept as they are where they change the
// drawing: the joiners, selectors and tags of a recommended emoji and U+FE0E after a symbol
// with an emoji form; U+200C / U+200D between two characters of one joining or
// conjunct-forming script; variation selectors after a Han ideograph, Mongolian ones after a
// Mongolian character. Character properties come from ICU, the library WebKitGTK draws the
// page with, so the tray and the window agree.
#include <string>
#include <string_view>

namespace vm::desktop {

std::string visible_name(std::string_view name);

}  // namespace vm::desktop
