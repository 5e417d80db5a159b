// What the key and signature files share: lines, comment prefixes, base64 by libsodium.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace verify::detail {

inline constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
inline constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The file's lines without their "\n" or "\r\n"; no empty line after the last "\n".
std::vector<std::string_view> Lines(std::string_view text);

std::string Base64(const uint8_t* bytes, size_t size);
// True when `text` is exactly the standard padded base64 of `size` bytes.
bool FromBase64(std::string_view text, uint8_t* out, size_t size);

// A comment holds no line break and no zero byte.
bool IsOneLine(std::string_view text);

}  // namespace verify::detail
