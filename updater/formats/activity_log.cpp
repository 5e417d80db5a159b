/*
 * Builds log lines as UTF-16LE bytes and turns a whole log into UTF-8 text, handling the low and
 * high byte of each unit explicitly so that the machine's own byte order plays no part.
 */
#include "updater/formats/activity_log.h"

#include "platform/text.h"

namespace formats {

std::string LogAsUtf8(std::string_view bytes) {
  std::string out;
  std::u16string line;
  auto endLine = [&] {
    // Drops one blank only, the one FormatLogLine adds; further blanks belong to the message.
    if (!line.empty() && line.back() == u' ') line.pop_back();
    out += platform::ToDisplayUtf8(line);
    out += '\n';
    line.clear();
  };
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (unit == u'\n')
      endLine();
    else
      line += unit;
  }
  // A last line without its LF is still shown.
  if (!line.empty()) endLine();
  return out;
}

std::string FormatLogLine(const std::tm& localTime, std::u16string_view message) {
  std::u16string line;
  // Numbers are not padded: 09:05:03 becomes "9:5:3:".
  for (int part : {localTime.tm_hour, localTime.tm_min, localTime.tm_sec}) {
    for (char c : std::to_string(part)) line += static_cast<char16_t>(c);
    line += u':';
  }
  line += u' ';
  line += message;
  line += u" \n";
  std::string bytes;
  bytes.reserve(line.size() * 2);
  for (char16_t unit : line) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

}  // namespace formats
