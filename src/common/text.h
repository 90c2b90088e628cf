// Text input over UTF-8: Unicode White_Space trimming and splitting, validation,
// and the debug-quoted form of text in replies.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

// One of the 25 code points of the Unicode White_Space property.
bool is_white_space(char32_t cp);
// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// Removes White_Space at both ends (the text must be valid UTF-8; a byte that is
// not well-formed UTF-8 counts as a character that is not White_Space).
std::string_view trim_ws(std::string_view s);
std::string_view trim_ws_start(std::string_view s);
std::string_view trim_ws_end(std::string_view s);
// Splits at runs of White_Space; no empty pieces.
std::vector<std::string_view> split_ws(std::string_view s);
// Splits at the first White_Space character: (before, after). The separator
// character itself is removed; nothing else is trimmed. When there is no White_Space
// the whole text is the first part and the second is empty; has_rest tells them apart.
struct FirstSplit {
  std::string_view head;
  std::string_view rest;
  bool has_rest = false;
};
FirstSplit split_first_ws(std::string_view s);
// Debug-quoted text: "..." with \" \\ \t \r \n \0 escaped and \u{hex} for
// characters that are not printable.
// Not printable, written as \u{hex} in lower case without leading zeros: the
// C0 and C1 controls and U+007F; White_Space other than the plain space (U+0085,
// U+00A0, U+2028, U+3000, ...); format characters (U+00AD, U+200B-U+200F, the
// bidirectional controls, U+2060-U+2064, U+FEFF, ...); private-use code points
// and noncharacters. Every other code point is written as it stands (combining
// marks and unassigned code points included). A byte that is not part of
// well-formed UTF-8 is written as \xNN.
std::string debug_quote(std::string_view s);

}  // namespace kv
