// The settings every program of the system shares. Environment variables carry them
// to every program the client starts; options of our own, given before the other
// arguments and starting with "--", set the same values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct Settings {
  std::string deviceRoot;                  // UPDATER_DEVICE_ROOT, --device-root DIR
  std::optional<std::string> server;       // UPDATER_SERVER, --server HOST[:PORT]
  std::optional<std::string> rebootCommand;  // UPDATER_REBOOT_COMMAND
  std::optional<std::string> caFile;       // UPDATER_CA_FILE, --ca-file FILE
  bool console = false;                    // UPDATER_UI=console, --console
  bool unattended = false;                 // UPDATER_UNATTENDED=1, --yes
  bool quiet = false;                      // UPDATER_QUIET=1, --quiet
  std::int64_t maxBytesPerSecond = 0;      // UPDATER_MAX_RATE, --max-rate RATE; 0: no cap
  int keptUpdates = 1;                     // UPDATER_KEEP_UPDATES, --keep-updates N: updates kept for a rollback
  bool takePhasedNow = false;              // UPDATER_NOW=1, --now
  std::optional<std::string> channel;      // UPDATER_CHANNEL, --channel NAME
};

struct ParsedArguments {
  Settings settings;
  std::vector<std::string> remaining;  // the arguments after our own options
  bool help = false;
  std::string error;  // an unknown option or a missing value
};

using EnvironmentLookup = std::function<const char*(const char*)>;

// Reads the environment first, then the leading "--" options, which win.
ParsedArguments ParseArguments(const std::vector<std::string>& arguments, const EnvironmentLookup& lookup);
ParsedArguments ParseArguments(int argc, char** argv);

// The settings the environment carries (a started program's, or the options exported).
Settings SettingsFromEnvironment();

// A download rate: a whole number of bytes per second, or of KiB or MiB with a K or M
// after it ("200K"); 0 is no cap. Empty for anything else.
std::optional<std::int64_t> ParseByteRate(std::string_view text);

// Sets the environment variables from the settings, so that started programs inherit them.
void ExportSettings(const Settings& settings);

std::string SettingsHelp();

// The arguments joined with single spaces: the command line as the device passes it.
std::string JoinCommandLine(const std::vector<std::string>& arguments);

}  // namespace platform
