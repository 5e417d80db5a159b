/*
 * Checks a channel's name and joins it to a product's name; the joining checks nothing, so a name
 * must have passed IsChannelName first.
 */
#include "updater/formats/channel.h"

namespace formats {

bool IsChannelName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  auto letterOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!letterOrDigit(name.front())) return false;
  // "~" is refused, so the last "~" of a server name is the separator.
  for (const char c : name)
    if (!letterOrDigit(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

std::string ChannelServerName(std::string_view product, std::string_view channel) {
  return std::string(product) + kChannelSeparator + std::string(channel);
}

std::u16string ChannelServerName(std::u16string_view product, std::u16string_view channel) {
  return std::u16string(product) + static_cast<char16_t>(kChannelSeparator) + std::u16string(channel);
}

}  // namespace formats
