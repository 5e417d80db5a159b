// The engine's failures as values: what a person is told (a string-table text) and,
// as its cause, what failed for the activity log and the console's error output (the
// URL and the server's answer, or the device's file and the system's reason).
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace engine {

platform::Error Failure(platform::ErrorKind kind, std::u16string_view shown, std::string detail = {});
// What failed beside the text shown; empty when the failure names nothing more.
std::u16string DetailOf(const platform::Error& error);
// The text shown for a failure.
std::u16string ShownText(const platform::Error& error);

}  // namespace engine
