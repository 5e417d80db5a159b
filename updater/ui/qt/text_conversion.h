// Device text shown to a person: UTF-8 where the bytes are UTF-8, else Latin-1.
#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace ui::qt {

inline QString ToQString(const std::u16string& text) {
  return QString::fromStdString(platform::ToDisplayUtf8(text));
}

// A text of the user interface's own (ui_texts.h), UTF-8.
inline QString ToQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace ui::qt
