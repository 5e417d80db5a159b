/*
 * Small helpers that trim, widen and scan the raw lines of text files. NormalisedLine does the
 * trimming for the widening forms, and the searches return the text's size when nothing is found,
 * so a caller can cut at the result without a test.
 */
#include "updater/formats/text_lines.h"

#include "platform/text.h"

namespace formats {

std::u16string WidenLowered(std::string_view text) {
  std::u16string out(text.size(), u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    // Through unsigned char, so that byte 0xE9 widens to 0x00E9 and not, where char is signed, to
    // 0xFFE9.
    const auto c = static_cast<unsigned char>(text[i]);
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char16_t>(c + 32) : c;
  }
  return out;
}

// The result views the caller's bytes, which must outlive it.
std::string_view NormalisedLine(std::string_view line) {
  size_t first = 0;
  while (first < line.size() && (line[first] == ' ' || line[first] == '\t')) ++first;
  line.remove_prefix(first);
  // Searched once the blanks are gone: a line that then starts with a zero byte comes out empty.
  const size_t zero = line.find('\0');
  if (zero != std::string_view::npos) line = line.substr(0, zero);
  return line;
}

void NormaliseLineInto(std::string_view line, std::u16string& out) {
  line = NormalisedLine(line);
  out.resize(line.size());
  for (size_t i = 0; i < line.size(); ++i) out[i] = static_cast<unsigned char>(line[i]);
}

std::u16string NormaliseLine(std::string_view line) {
  std::u16string out;
  NormaliseLineInto(line, out);
  return out;
}

// In "12 ab", FindBlank from 0 gives 2 and FindNonBlank from 2 gives 3, the next word's start.
size_t FindBlank(std::u16string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i)
    if (IsBlank(text[i])) return i;
  return text.size();
}

size_t FindNonBlank(std::u16string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i)
    if (!IsBlank(text[i])) return i;
  return text.size();
}

size_t FindBlank(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i)
    if (text[i] == ' ' || text[i] == '\t') return i;
  return text.size();
}

size_t FindNonBlank(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i)
    if (text[i] != ' ' && text[i] != '\t') return i;
  return text.size();
}

bool IsPlainFileName(std::string_view name) {
  if (name == "." || name == "..") return false;
  for (const char c : name) {
    // Unsigned, since a byte of 0x80 or more in a signed char is negative and would count as a
    // control character below 0x20.
    const auto unit = static_cast<unsigned char>(c);
    if (unit == '/' || unit == '\\' || unit < 0x20 || unit == 0x7F) return false;
  }
  return true;
}

bool IsPlainFileName(std::u16string_view name) {
  if (name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c == u'/' || c == u'\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace formats
