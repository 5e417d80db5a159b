/*
 * Declares the factories for the console's check and download progress dialogs, each given the
 * ConsoleFrontEnd.
 */
#pragma once

#include <memory>

#include "updater/ui/console/console_front_end.h"

namespace ui::console {

std::unique_ptr<CheckDialogWindow> MakeConsoleCheckDialog(ConsoleFrontEnd& console);
std::unique_ptr<DownloadDialogWindow> MakeConsoleDownloadDialog(ConsoleFrontEnd& console);

}  // namespace ui::console
