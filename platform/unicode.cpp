// What both systems share: UTF-8 to and from UTF-16, for lists saved in
// UTF-16 and for the wide calls of Windows.
#include "platform.h"

namespace {

bool is_high(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
    out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
  }
}

// The code point of the sequence at `text[at]`, which takes `length` bytes;
// false, for a byte that starts no sequence: a continuation byte, an overlong
// form, a code point beyond U+10FFFF, a sequence cut short.
bool sequence_at(const std::string& text, size_t at, char32_t& c, size_t& length) {
  unsigned char b = static_cast<unsigned char>(text[at]);
  char32_t least;
  if (b < 0x80) {
    c = b, length = 1;
    return true;
  }
  if (b >= 0xC2 && b <= 0xDF)
    c = b & 0x1F, length = 2, least = 0x80;
  else if (b >= 0xE0 && b <= 0xEF)
    c = b & 0x0F, length = 3, least = 0x800;
  else if (b >= 0xF0 && b <= 0xF4)
    c = b & 0x07, length = 4, least = 0x10000;
  else
    return false;
  if (text.size() - at < length) return false;
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return false;
    c = c << 6 | (next & 0x3F);
  }
  return c >= least && c <= 0x10FFFF;
}

}  // namespace

std::string utf8_of(const std::u16string& units, bool keep_lone) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (is_high(c) && i + 1 < units.size() && is_low(units[i + 1]))
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    else if ((is_high(c) || is_low(c)) && !keep_lone)
      c = 0xFFFD;
    append_utf8(out, c);
  }
  return out;
}

std::u16string utf16_of(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    char32_t c;
    size_t length;
    if (!sequence_at(text, at, c, length)) c = 0xFFFD, length = 1;
    append_utf16(out, c);
    at += length;
  }
  return out;
}

bool is_utf8(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    char32_t c;
    size_t length;
    if (!sequence_at(text, at, c, length) || is_high(c) || is_low(c)) return false;
    at += length;
  }
  return true;
}
