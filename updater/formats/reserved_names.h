// The names the system keeps for itself in "\windows\temp": the manifest and its
// signature, the post-reset copy list, the self-update hand-off, and the temporary
// files of its own writes. A product file of such a name would be downloaded over
// them, so neither the publisher nor the client takes one.
#pragma once

#include <string_view>

inline constexpr const char* kReservedNamesText = "update.info, update.info.minisig, postresetcopy.ini, self.tmp";

// Compared as the device compares names, ignoring ASCII case.
bool IsReservedFileName(std::u16string_view name);
