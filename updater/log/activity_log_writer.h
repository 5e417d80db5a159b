// Writing the activity log "\updater.log" (its line format is formats::FormatLogLine):
// the client and copy.exe append a line stamped with the local time, and put a line
// that reports a problem on the disk at once.
#pragma once

#include <string_view>

#include "platform/device.h"

namespace activity {

// Appends a line stamped with the current local time; a failure loses just the line.
void WriteLog(const platform::Device& device, std::u16string_view message);
// The same for a line that reports a problem (a file not installed, a staged file not
// applied), which is then put on the disk: a power cut must not take the only word of
// what went wrong, while the change it reports stays.
void WriteProblem(const platform::Device& device, std::u16string_view message);

}  // namespace activity
