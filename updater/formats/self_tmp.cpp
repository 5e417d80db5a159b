/*
 * Converts the self-update hand-off between its two lines of narrow text and a pair of wide
 * strings.
 */
#include "updater/formats/self_tmp.h"

#include "platform/text.h"

namespace formats {

SelfUpdateHandOff ParseSelfTmp(std::string_view bytes) {
  SelfUpdateHandOff handOff;
  const size_t first = bytes.find('\n');
  handOff.product = platform::Widen(bytes.substr(0, first));
  // Without an LF the product has already taken all the bytes and productDir stays unset; "a\n"
  // gives a folder that is present but empty.
  if (first != std::string_view::npos) {
    const std::string_view rest = bytes.substr(first + 1);
    handOff.productDir = platform::Widen(rest.substr(0, rest.find('\n')));
  }
  return handOff;
}

std::string FormatSelfTmp(std::u16string_view product, std::u16string_view productDir) {
  return platform::Narrow(product) + "\n" + platform::Narrow(productDir) + "\n";
}

}  // namespace formats
