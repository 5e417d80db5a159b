/*
 * Converts between bytes and 16-bit units, lower-cases ASCII and checks UTF-8. Narrow undoes Widen
 * exactly, but loses the high byte of units above 0xFF. The case functions all rest on AsciiLower,
 * and ToDisplayUtf8 uses Narrow and IsValidUtf8 to choose between passing bytes through and
 * re-encoding them.
 */
#include "platform/text.h"

namespace platform {

std::u16string Widen(std::string_view bytes) {
  std::u16string out;
  out.resize(bytes.size());
  // The unsigned cast prevents sign extension: where char is signed, byte 0xE9 would otherwise
  // become 0xFFE9.
  for (size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<unsigned char>(bytes[i]);
  return out;
}

std::string Narrow(std::u16string_view text) {
  std::string out;
  out.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(text[i] & 0xFF);
  return out;
}

char16_t AsciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

void AsciiLowerInPlace(std::u16string& text) {
  for (char16_t& c : text) c = AsciiLower(c);
}

std::u16string AsciiLowered(std::u16string_view text) {
  std::u16string out(text);
  AsciiLowerInPlace(out);
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

bool IsValidUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    size_t extra = 0;
    unsigned min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is invalid, and the loop below must not read past
    // it.
    if (i + extra >= bytes.size()) return false;
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes.
    unsigned code = c & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      code = (code << 6) | (cc & 0x3F);
    }
    // Overlong forms fail on min: C0 80 decodes to 0, below 0x80. Surrogates and codes above
    // 0x10FFFF are refused too.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string ToDisplayUtf8(std::u16string_view text) {
  std::string bytes = Narrow(text);
  if (IsValidUtf8(bytes)) return bytes;
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Byte 0xE9, for example, becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace platform
