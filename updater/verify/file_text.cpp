/*
 * Splits text into lines and converts between bytes and padded base64. The lines are views into
 * the caller's text, which must outlive them.
 */
#include "updater/verify/file_text.h"

#include <sodium.h>

namespace verify::detail {

// "a\r\nb\n" gives "a" and "b", "a\n\nb" keeps its empty middle line, and empty text gives no
// lines.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string Base64(const uint8_t* bytes, size_t size) {
  const size_t length = sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL);
  std::string text(length, '\0');
  sodium_bin2base64(text.data(), length, bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(length - 1);  // without the terminating zero
  return text;
}

bool FromBase64(std::string_view text, uint8_t* out, size_t size) {
  // Exact length first: the decoder would otherwise stop quietly at a short buffer.
  if (text.size() != sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL) - 1) return false;
  size_t decoded = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &decoded, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // Length alone does not settle the size: 157 and 158 bytes both encode to 212 characters, so the
  // decoded count is compared too.
  return decoded == size && end == text.data() + text.size();
}

bool IsOneLine(std::string_view text) {
  // The explicit length 3 keeps the zero byte in the set; a plain literal would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace verify::detail
