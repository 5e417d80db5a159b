#include "platform/settings.h"

#include <cstdlib>
#include <string_view>

namespace platform {

namespace {

// Returns whether args[i] is this option, not whether a value was found: with the value missing it
// returns true and sets the error, so the caller tries no further option. Both --server=host and
// --server host are taken, while --serverx matches neither form.
bool TakeValue(const std::vector<std::string>& args, size_t& i, std::string_view name, std::string& value,
               std::string& error) {
  const std::string& arg = args[i];
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
    value = arg.substr(name.size() + 1);
    return true;
  }
  if (arg != name) return false;
  if (i + 1 >= args.size()) {
    error = "the option " + std::string(name) + " needs a value";
    return true;
  }
  // Moves i onto the value, and the caller's loop then steps past it. The next argument is taken
  // whatever it looks like, even when it starts with "--".
  value = args[++i];
  return true;
}

constexpr std::string_view kKeptUpdatesProblem = " needs a number of updates to keep for a rollback, 0 to 100";

std::optional<int> ParseKeptUpdates(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 100) return std::nullopt;
  return value;
}

constexpr std::string_view kRateProblem = " needs a rate in bytes per second (a number, or with K or M after it)";

}  // namespace

// Reads digits with an optional K or M, in powers of 1024: 200K gives 204800 and 2M gives 2097152.
// A sign, a space, a fraction or a lone K gives nullopt.
std::optional<std::int64_t> ParseByteRate(std::string_view text) {
  std::int64_t unit = 1;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) unit = std::int64_t{1} << 10;
  if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) unit = std::int64_t{1} << 20;
  if (unit > 1) text.remove_suffix(1);
  // Twelve digits keep the product in range: 999999999999 times 1048576 is about 1.05e18, below
  // the 9.2e18 that an int64 holds.
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value * unit;
}

ParsedArguments ParseArguments(const std::vector<std::string>& args, const EnvironmentLookup& lookup) {
  ParsedArguments parsed;
  Settings& s = parsed.settings;
  if (const char* v = lookup("UPDATER_DEVICE_ROOT")) s.deviceRoot = v;
  if (const char* v = lookup("UPDATER_SERVER"); v && *v) s.server = v;
  if (const char* v = lookup("UPDATER_REBOOT_COMMAND"); v && *v) s.rebootCommand = v;
  if (const char* v = lookup("UPDATER_CA_FILE"); v && *v) s.caFile = v;
  if (const char* v = lookup("UPDATER_UI")) s.console = std::string_view(v) == "console";
  if (const char* v = lookup("UPDATER_UNATTENDED")) s.unattended = std::string_view(v) == "1";
  if (const char* v = lookup("UPDATER_QUIET")) s.quiet = std::string_view(v) == "1";
  if (const char* v = lookup("UPDATER_NOW")) s.takePhasedNow = std::string_view(v) == "1";
  if (const char* v = lookup("UPDATER_CHANNEL"); v && *v) s.channel = v;
  if (const char* v = lookup("UPDATER_MAX_RATE"); v && *v) {
    if (const std::optional<std::int64_t> rate = ParseByteRate(v)) {
      s.maxBytesPerSecond = *rate;
    } else {
      parsed.error = "UPDATER_MAX_RATE" + std::string(kRateProblem);
    }
  }
  if (const char* v = lookup("UPDATER_KEEP_UPDATES"); v && *v) {
    if (const std::optional<int> kept = ParseKeptUpdates(v)) {
      s.keptUpdates = *kept;
    } else if (parsed.error.empty()) {
      parsed.error = "UPDATER_KEEP_UPDATES" + std::string(kKeptUpdatesProblem);
    }
  }

  size_t i = 0;
  for (; i < args.size() && parsed.error.empty(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) break;
    std::string value;
    if (arg == "--help") {
      parsed.help = true;
    } else if (arg == "--console") {
      s.console = true;
    } else if (arg == "--yes") {
      s.unattended = true;
    } else if (arg == "--quiet") {
      s.quiet = true;
    } else if (arg == "--now") {
      s.takePhasedNow = true;
    } else if (TakeValue(args, i, "--device-root", value, parsed.error)) {
      s.deviceRoot = value;
    } else if (TakeValue(args, i, "--server", value, parsed.error)) {
      s.server = value;
    } else if (TakeValue(args, i, "--ca-file", value, parsed.error)) {
      s.caFile = value;
    } else if (TakeValue(args, i, "--channel", value, parsed.error)) {
      s.channel = value;
    } else if (TakeValue(args, i, "--max-rate", value, parsed.error)) {
      const std::optional<std::int64_t> rate = ParseByteRate(value);
      if (rate) s.maxBytesPerSecond = *rate;
      if (!rate && parsed.error.empty()) parsed.error = "--max-rate" + std::string(kRateProblem);
    } else if (TakeValue(args, i, "--keep-updates", value, parsed.error)) {
      const std::optional<int> kept = ParseKeptUpdates(value);
      if (kept) s.keptUpdates = *kept;
      if (!kept && parsed.error.empty()) parsed.error = "--keep-updates" + std::string(kKeptUpdatesProblem);
    } else {
      parsed.error = "unknown option " + arg + " (see --help)";
    }
  }
  parsed.remaining.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return parsed;
}

ParsedArguments ParseArguments(int argc, char** argv) {
  // Leaves out the program's own name; with argc 0 there is none to skip and the list stays empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ParseArguments(args, [](const char* name) { return std::getenv(name); });
}

void ExportSettings(const Settings& s) {
  ::setenv("UPDATER_DEVICE_ROOT", s.deviceRoot.c_str(), 1);
  if (s.server) ::setenv("UPDATER_SERVER", s.server->c_str(), 1);
  if (s.caFile) ::setenv("UPDATER_CA_FILE", s.caFile->c_str(), 1);
  if (s.console) ::setenv("UPDATER_UI", "console", 1);
  if (s.unattended) ::setenv("UPDATER_UNATTENDED", "1", 1);
  if (s.quiet) ::setenv("UPDATER_QUIET", "1", 1);
  if (s.takePhasedNow) ::setenv("UPDATER_NOW", "1", 1);
  if (s.channel) ::setenv("UPDATER_CHANNEL", s.channel->c_str(), 1);
  if (s.maxBytesPerSecond > 0) ::setenv("UPDATER_MAX_RATE", std::to_string(s.maxBytesPerSecond).c_str(), 1);
  ::setenv("UPDATER_KEEP_UPDATES", std::to_string(s.keptUpdates).c_str(), 1);
}

Settings SettingsFromEnvironment() {
  // With no arguments only the variables count. The error text is dropped: a malformed rate leaves
  // that setting at its default and the others as read.
  return ParseArguments(std::vector<std::string>{}, [](const char* name) { return std::getenv(name); }).settings;
}

std::string SettingsHelp() {
  return "Settings (environment variable, or option given before the other arguments):\n"
         "  UPDATER_DEVICE_ROOT     --device-root DIR   host folder that is the device's root\n"
         "  UPDATER_SERVER          --server HOST[:PORT] update server (http:// or https:// gives the scheme)\n"
         "  UPDATER_CA_FILE         --ca-file FILE      certificates (PEM) trusted besides the system's, for a\n"
         "                                              private https server\n"
         "  UPDATER_REBOOT_COMMAND                      host command for a warm reboot of a real device\n"
         "  UPDATER_UI=console      --console           the text front end\n"
         "  UPDATER_UNATTENDED=1    --yes               run without questions; a transfer slower than\n"
         "                                              1 KiB/s for 60 s then fails\n"
         "  UPDATER_QUIET=1         --quiet             with --yes or --check: print only errors and what was\n"
         "                                              installed or staged (or, with --check, what is new)\n"
         "  UPDATER_MAX_RATE        --max-rate RATE     download at most RATE bytes per second (200K, 2M)\n"
         "  UPDATER_KEEP_UPDATES    --keep-updates N    how many updates keep what they replaced, for\n"
         "                                              --rollback (default 1, the last; 0 keeps none)\n"
         "  UPDATER_CHANNEL         --channel NAME      follow the product's channel NAME (a publication of it\n"
         "                                              for the devices that follow it, such as beta), or the\n"
         "                                              default one where that is newer\n"
         "  UPDATER_NOW=1           --now               take a release that is being rolled out to part of\n"
         "                                              the fleet at once, whatever this device's place\n"
         "                          --help              this text\n";
}

// Joins with single spaces and adds no quotes, so the line cannot be split back reliably: "a b"
// and "c" give the same line as "a", "b" and "c".
std::string JoinCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& arg : arguments) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

}  // namespace platform
