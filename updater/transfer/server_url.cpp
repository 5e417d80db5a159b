/*
 * Builds the parts of a request URL from the server setting and an object path by string work
 * alone, without checking that the host is well formed.
 */
#include "updater/transfer/server_url.h"

#include "platform/text.h"

std::string ServerBaseUrl(std::string_view server) {
  std::string base(server);
  const bool hasScheme = base.starts_with("http://") || base.starts_with("https://") ||
                         platform::EqualsIgnoringAsciiCase(base.substr(0, 7), "http://") ||
                         platform::EqualsIgnoringAsciiCase(base.substr(0, 8), "https://");
  if (!hasScheme) base = "http://" + base;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

std::string EncodeObjectPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 127 too; a space
  // (0x20) becomes %20.
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IsHttpsUrl(std::string_view url) { return platform::EqualsIgnoringAsciiCase(url.substr(0, 6), "https:"); }
