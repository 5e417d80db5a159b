// Device text shown to a person: UTF-8 where the bytes are UTF-8, else Latin-1.
#pragma once

#include <QString>
#include <string>

#include "platform/text.h"

namespace ui::qt {

inline QString ToQString(const std::u16string& text) {
  return QString::fromStdString(platform::ToDisplayUtf8(text));
}

}  // namespace ui::qt
