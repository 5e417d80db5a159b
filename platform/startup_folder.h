// The Startup folder, whose shortcuts the device starts at every boot, and shortcut
// files in the device's text form: the length of the target text, `#`, then the
// target text, for example 33#"\Program Files\Updater\copy.exe".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device.h"

namespace platform {

inline constexpr std::u16string_view kStartupFolder = u"\\Windows\\StartUp";

std::string ShortcutText(std::u16string_view target);
// The target text of a shortcut file, or nothing when the file is not one.
std::optional<std::u16string> ShortcutTarget(std::string_view fileBytes);

// Writes a shortcut file (creating its folder when missing); the file is complete or absent.
// One that already holds the same bytes is not written again.
Status CreateShortcut(const Device& device, std::u16string_view shortcutPath, std::u16string_view target);

// A shortcut target split into the program's device path and its arguments: a quoted
// path runs to the closing quote, an unquoted one to the first blank.
struct ShortcutCommand {
  std::u16string program;
  std::vector<std::string> arguments;
};
ShortcutCommand SplitShortcutTarget(std::u16string_view target);

}  // namespace platform
