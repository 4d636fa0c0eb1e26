#pragma once
// Names the program draws itself (the tray's entries), drawn as the page draws them: a
// character that shows nothing or moves the text around it becomes a token "⟨U+202E⟩", so
// that "invoice\u202Efdp.desktop" cannot pass for "invoicepotksed.pdf"; a name holding
// right-to-left letters is put in a left-to-right isolate. The same characters are kept as
// the page keeps them: variation selectors after an emoji (after a digit, "#" or "*" only
// before the keycap U+20E3) or a Han ideograph, U+200D between two emoji, U+200C / U+200D
// between two letters of one joining or conjunct-forming script, Mongolian variants after a
// Mongolian letter and a flag's tag sequence. The emoji and script tables are the main
// ranges, not the full character database.
#include <string>
#include <string_view>

namespace vm::desktop {

std::string visible_name(std::string_view name);

}  // namespace vm::desktop
