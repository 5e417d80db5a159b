#include "updater/ui/command_line.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "updater/formats/channel.h"
#include "updater/transfer/transfer_set.h"

namespace ui {

namespace {

// The shared options that take a value as the next argument.
constexpr std::array<std::string_view, 6> kOptionsWithValue = {"--device-root", "--server", "--ca-file", "--max-rate",
                                                               "--channel",
                                                               "--keep-updates"};

// Matches the whole argument, so "--server=x" does not claim the argument after it.
bool TakesValue(std::string_view option) {
  for (std::string_view name : kOptionsWithValue)
    if (option == name) return true;
  return false;
}

}  // namespace

ClientCommandLine ParseClientCommandLine(const std::vector<std::string>& arguments,
                                         const platform::EnvironmentLookup& lookup) {
  ClientCommandLine line;
  std::vector<std::string> shared;  // the options every program reads, in their order
  auto fail = [&](std::string problem) {
    if (line.error.empty()) line.error = std::move(problem);
  };
  bool inFolder = false;  // the arguments that follow -path= and are not options continue it
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    // A quote before the argument, as the device writes "-path=..." on one line.
    const std::string bare = arg.substr(std::min(arg.find_first_not_of("\"'"), arg.size()));
    if (arg == "--version") {
      line.version = true;
    } else if (arg == "--check") {
      line.checkOnly = true;
    } else if (arg == "--rollback") {
      line.rollback = true;
    } else if (arg == "--verify") {
      line.verify = true;
    } else if (arg == "--repair") {
      line.repair = true;
    } else if (arg.starts_with("--")) {
      shared.push_back(arg);
      if (TakesValue(arg) && i + 1 < arguments.size()) shared.push_back(arguments[++i]);
    } else if (bare.starts_with("-app=")) {
      if (line.hasProduct) fail("-app= is given twice");
      line.product = bare.substr(5);
      line.hasProduct = true;
      if (line.product.empty()) fail("-app= names no product");
    } else if (bare.starts_with("-path=")) {
      if (line.hasFolder) fail("-path= is given twice");
      line.folder = bare.substr(6);
      line.hasFolder = true;
      inFolder = true;
      continue;
    } else if (inFolder && !arg.starts_with("-")) {
      line.folder += " " + arg;
      continue;
    } else if (arg.starts_with("-")) {
      fail("unknown option " + arg + " (see --help)");
    } else {
      fail("unexpected argument \"" + arg + "\": the product is given as -app=PRODUCT, its folder as "
           "\"-path=FOLDER\" (see --help)");
    }
    inFolder = false;
  }
  line.parsed = platform::ParseArguments(shared, lookup);
  if (!line.parsed.error.empty()) fail(line.parsed.error);
  if (line.hasFolder && line.folder.empty()) fail("-path= names no folder");
  // An unattended transfer fails below the floor: under a cap below it none could end,
  // and the run would hold the device for as long as the cap makes it.
  const platform::Settings& settings = line.parsed.settings;
  const transfer::SlowFloor floor;
  if (settings.unattended && settings.maxBytesPerSecond > 0 && settings.maxBytesPerSecond < floor.bytesPerSecond)
    fail("the rate cap of " + std::to_string(settings.maxBytesPerSecond) +
         " bytes a second (--max-rate, UPDATER_MAX_RATE) is below the floor of " + std::to_string(floor.bytesPerSecond) +
         " bytes a second that an unattended run (--yes, UPDATER_UNATTENDED) keeps: a transfer slower than the floor for " +
         std::to_string(floor.seconds) + " s fails; give a cap of at least " + std::to_string(floor.bytesPerSecond) +
         ", or none");
  if (int(line.checkOnly) + int(line.rollback) + int(line.verify) + int(line.repair) > 1)
    fail("--check, --rollback, --verify and --repair are each a run of their own: give one");
  if ((line.rollback || line.verify || line.repair) && !(line.hasProduct && line.hasFolder))
    fail("--rollback, --verify and --repair need -app=PRODUCT and \"-path=INSTALLATION FOLDER\"");
  if (settings.channel && !formats::IsChannelName(*settings.channel))
    fail("the channel \"" + *settings.channel + "\" (--channel, UPDATER_CHANNEL) is not a channel's name: " +
         std::string(formats::kChannelNameRule));
  // Quiet leaves out the prompts and screens a person answers: only a run that asks
  // nothing may be quiet.
  if (settings.quiet && !settings.unattended && !line.checkOnly && !line.rollback && !line.verify && !line.repair)
    fail("--quiet (UPDATER_QUIET) is for a run without questions: give --yes or --check with it");
  // The folder without its quotes, as the device's start-up reads it.
  std::erase_if(line.folder, [](char c) { return c == '"' || c == '\''; });
  return line;
}

// The folder goes out unquoted, blanks included.
std::string ClientCommandLine::DeviceCommandLine() const {
  if (!hasProduct) return {};
  return "-app=" + product + (hasFolder ? " -path=" + folder : std::string());
}

std::string ClientOptionsHelp() {
  return "Options of the client (anywhere on the line):\n"
         "  --check             says what is new (groups and sizes) and changes nothing; exit status 0 when\n"
         "                      the product is up to date, 5 when a staged installation waits for the reset,\n"
         "                      100 when updates are available\n"
         "  --rollback          puts back the files the last update replaced, and version.info as it was;\n"
         "                      the versions it brought are not offered again until a newer publication.\n"
         "                      Exit status 0, or 5 when the update was staged and a reset activates it\n"
         "  --verify            compares the installed files with the sizes and digests of the last accepted\n"
         "                      manifest; exit status 10 naming each file that differs\n"
         "  --repair            the same, then downloads and installs those files again, verified as any update\n"
         "  --version           the version of the program and of the client\n";
}

}  // namespace ui
