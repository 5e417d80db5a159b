// The activity log "\updater.log", written by the client and by copy.exe: one line per
// event, "H:M:S: message \n" in local time, stored as UTF-16LE without a byte-order
// mark. Nothing reads it back.
#pragma once

#include <ctime>
#include <string>

#include "platform/device.h"

namespace formats {

inline constexpr std::u16string_view kActivityLogPath = u"\\updater.log";

// The bytes of one line for the given local time.
std::string FormatLogLine(const std::tm& localTime, std::u16string_view message);

// The log as a person reads it: each line in UTF-8 (a line whose text is not UTF-8
// shows its bytes as Latin-1), the blank that ends each line dropped. A last odd byte
// of a damaged log is ignored.
std::string LogAsUtf8(std::string_view bytes);

// Appends a line stamped with the current local time; a failure loses just the line.
void WriteLog(const platform::Device& device, std::u16string_view message);
// The same for a line that reports a problem (a file not installed, a staged file not
// applied), which is then put on the disk: a power cut must not take the only word of
// what went wrong, while the change it reports stays.
void WriteProblem(const platform::Device& device, std::u16string_view message);

}  // namespace formats
