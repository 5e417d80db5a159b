// The words of the user interface that are not the string table's: what both front
// ends say on a screen or in a dialog, and the words each repeats on its buttons and
// prompts. One home each, so the graphical and the console client cannot drift apart.
// UTF-8; the graphical client converts with ui::qt::ToQString.
#pragma once

#include <string_view>

namespace ui {

// Both front ends.
inline constexpr std::string_view kNoUpdatesText = "No available updates";
inline constexpr std::string_view kAppRunningText = "Application is still running";
inline constexpr std::string_view kUpgradingText = "Upgrading files, please wait.";
inline constexpr std::string_view kTotalSizeLabel = "Total size:";
// A size nobody said: "unknown", or "4.0 MB + unknown" where some of it is known.
inline constexpr std::string_view kUnknownSizeText = "unknown";
// Beside a group whose files travel as patches: "401 B (patched, files 4.0 MB)".
inline constexpr std::string_view kPatchedSizeNote = "patched, files";
// The same where a row has little room (the device's 240 px list): "401 B (patched)",
// the whole note in the row's tooltip.
inline constexpr std::string_view kPatchedShortNote = "patched";
// The check dialog's first status, in two sentences: the console prints them on one
// line, the dialog on two.
inline constexpr std::string_view kPreparingCheckText = "Preparing to check.";
inline constexpr std::string_view kPleaseWaitText = "Please wait.";

// The console's.
inline constexpr std::string_view kCheckCancelledText = "Check cancelled.";
inline constexpr std::string_view kRetryOrQuitPrompt = "r: retry, q: quit";

// The graphical client's window title and button words.
inline constexpr std::string_view kWindowTitle = "updater";
inline constexpr std::string_view kQuitButton = "Quit";
inline constexpr std::string_view kRetryButton = "Retry";
inline constexpr std::string_view kUpdateButton = "Update";
inline constexpr std::string_view kCancelButton = "Cancel";
inline constexpr std::string_view kResetButton = "Reset";
inline constexpr std::string_view kCheckUpdatesButton = "Check updates";

}  // namespace ui
