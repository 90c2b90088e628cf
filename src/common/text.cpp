// UTF-8 text helpers: White_Space, validation, trimming, splitting, debug quoting.
#include "common/text.h"

#include <cstdint>

namespace kv {
namespace {

constexpr char32_t BAD = 0xFFFFFFFF;

// Decodes the code point at s[i]. Returns the code point and its byte length; an
// ill-formed sequence gives BAD with length 1 (the one byte is skipped).
struct Decoded {
  char32_t cp;
  size_t len;
};

// Precondition: i < s.size(). For example, C3 A9 gives cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9
// with len 2. The ranges leave out C0 and C1, which could only start overlong two-byte forms, and
// F5 to FF.
Decoded decode(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {BAD, 1};
  }
  // This catches a sequence cut off by the end of the text before any continuation byte is read.
  if (s.size() - i < len) return {BAD, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {BAD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // This rejects overlong forms (E0 80 80 gives cp 0, which is below 0x800), values above the
  // Unicode range (F4 90 ...), and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {BAD, 1};
  return {cp, len};
}

// The caller passes only a code point that decode accepted, so the branches cover every length
// from one to four bytes.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool in(char32_t cp, char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; }

// Format characters (general category Cf) of Unicode 15.
bool is_format_char(char32_t cp) {
  return cp == 0x00AD || in(cp, 0x0600, 0x0605) || cp == 0x061C || cp == 0x06DD || cp == 0x070F ||
         in(cp, 0x0890, 0x0891) || cp == 0x08E2 || cp == 0x180E || in(cp, 0x200B, 0x200F) || in(cp, 0x202A, 0x202E) ||
         in(cp, 0x2060, 0x2064) || in(cp, 0x2066, 0x206F) || cp == 0xFEFF || in(cp, 0xFFF9, 0xFFFB) || cp == 0x110BD ||
         cp == 0x110CD || in(cp, 0x13430, 0x1343F) || in(cp, 0x1BCA0, 0x1BCA3) || in(cp, 0x1D173, 0x1D17A) ||
         cp == 0xE0001 || in(cp, 0xE0020, 0xE007F);
}

// The plain space passes every test and is written as it stands.
bool is_printable(char32_t cp) {
  if (cp < 0x20 || in(cp, 0x7F, 0x9F)) return false;   // C0, DEL, C1 controls
  if (cp != U' ' && is_white_space(cp)) return false;  // separators other than the space
  if (is_format_char(cp)) return false;
  if (in(cp, 0xE000, 0xF8FF) || in(cp, 0xF0000, 0x10FFFF)) return false;  // private use
  // The mask matches the last two code points of every plane, for example U+FFFE, U+FFFF and
  // U+1FFFF.
  if (in(cp, 0xFDD0, 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return false;    // noncharacters
  return true;
}

const char HEX[] = "0123456789abcdef";

// Eight digits fit any 32-bit value. do-while writes "0" for zero. For example, 0x200B fills buf
// with b,0,0,2 and comes out as "200b", with no leading zeros.
void append_hex(std::string& out, uint32_t v) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = HEX[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x2003:
    case 0x2004:
    case 0x2005:
    case 0x2006:
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x200A:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes skip the call to decode. Any BAD result makes the whole text invalid.
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode(s, i);
    if (d.cp == BAD) return false;
    i += d.len;
  }
  return true;
}

std::string_view trim_ws_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode(s, i);
    // It stops at the first BAD byte, so an ill-formed byte at the start is kept.
    if (d.cp == BAD || !is_white_space(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_ws_end(std::string_view s) {
  // Scan forward so that ill-formed bytes never get mistaken for the tail of a
  // code point: the end is just past the last character that is not White_Space.
  size_t i = 0, end = 0;
  while (i < s.size()) {
    const Decoded d = decode(s, i);
    i += d.len;
    // For "a \xFF " end moves past 'a' and then past the BAD byte, so only the final space is cut.
    if (d.cp == BAD || !is_white_space(d.cp)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim_ws(std::string_view s) { return trim_ws_end(trim_ws_start(s)); }

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = 0;
  bool in_word = false;
  while (i < s.size()) {
    const Decoded d = decode(s, i);
    // A BAD byte counts as part of a word, so it never splits a word and is never dropped.
    const bool ws = d.cp != BAD && is_white_space(d.cp);
    if (ws && in_word) {
      out.push_back(s.substr(start, i - start));
      in_word = false;
    } else if (!ws && !in_word) {
      start = i;
      in_word = true;
    }
    i += d.len;
  }
  // A word that runs to the end of the text has no whitespace after it to close it.
  if (in_word) out.push_back(s.substr(start));
  return out;
}

FirstSplit split_first_ws(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode(s, i);
    if (d.cp != BAD && is_white_space(d.cp)) {
      // The separator may be several bytes long (U+3000 is three), so rest starts at i + d.len,
      // not at i + 1.
      return FirstSplit{s.substr(0, i), s.substr(i + d.len), true};
    }
    i += d.len;
  }
  return FirstSplit{s, std::string_view{}, false};
}

std::string debug_quote(std::string_view s) {
  std::string out;
  // The reservation covers the quotes and an unchanged text; escapes make the string grow past it.
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode(s, i);
    if (d.cp == BAD) {
      // A byte that is not part of well-formed UTF-8.
      out.append("\\x");
      // decode gave length 1, so this is exactly the one offending byte.
      const auto b = static_cast<uint8_t>(s[i]);
      out.push_back(HEX[b >> 4]);
      out.push_back(HEX[b & 0xF]);
    } else {
      switch (d.cp) {
        case U'"':
          out.append("\\\"");
          break;
        case U'\\':
          out.append("\\\\");
          break;
        case U'\t':
          out.append("\\t");
          break;
        case U'\r':
          out.append("\\r");
          break;
        case U'\n':
          out.append("\\n");
          break;
        case U'\0':
          out.append("\\0");
          break;
        default:
          if (is_printable(d.cp)) {
            append_utf8(out, d.cp);
          } else {
            out.append("\\u{");
            append_hex(out, static_cast<uint32_t>(d.cp));
            out.push_back('}');
          }
      }
    }
    i += d.len;
  }
  out.push_back('"');
  return out;
}

}  // namespace kv
