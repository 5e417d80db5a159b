#include "updater/formats/reserved_names.h"

#include <array>
#include <string>

#include "platform/device.h"
#include "platform/text.h"

bool IsReservedFileName(std::u16string_view name) {
  static constexpr std::array<std::u16string_view, 4> kNames = {u"update.info", u"update.info.minisig",
                                                                 u"postresetcopy.ini", u"self.tmp"};
  const std::u16string lowered = platform::AsciiLowered(name);
  for (std::u16string_view reserved : kNames)
    if (lowered == reserved) return true;
  return platform::Device::IsTemporaryName(name);
}
