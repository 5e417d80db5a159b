// The activity log "\updater.log", written by the client and by copy.exe (through
// activity::WriteLog): one line per event, "H:M:S: message \n" in local time, stored as
// UTF-16LE without a byte-order mark. Nothing reads it back.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace formats {

inline constexpr std::u16string_view kActivityLogPath = u"\\updater.log";

// The bytes of one line for the given local time.
std::string FormatLogLine(const std::tm& localTime, std::u16string_view message);

// The log as a person reads it: each line in UTF-8 (a line whose text is not UTF-8
// shows its bytes as Latin-1), the blank that ends each line dropped. A last odd byte
// of a damaged log is ignored.
std::string LogAsUtf8(std::string_view bytes);

}  // namespace formats
