#include "updater/ui/command_line.h"

#include <gtest/gtest.h>

namespace ui {
namespace {

const platform::EnvironmentLookup kNoEnvironment = [](const char*) -> const char* { return nullptr; };

// Options anywhere, the product and its folder in any order, the folder's blanks
// splitting it or not; what the device's start-up reads is always the one order.
TEST(ClientCommandLine, TheProductAndItsFolderInAnyOrder) {
  const struct {
    std::vector<std::string> arguments;
    const char* deviceLine;
  } cases[] = {
      {{"-app=Viewer", "-path=\\Program Files\\Viewer"}, "-app=Viewer -path=\\Program Files\\Viewer"},
      {{"-path=\\Program", "Files\\Viewer", "--yes", "-app=Viewer", "--device-root", "D"},
       "-app=Viewer -path=\\Program Files\\Viewer"},
      {{"--console", "-app=Viewer", "--server=h:1", "\"-path=\\Program Files\\Viewer\""},
       "-app=Viewer -path=\\Program Files\\Viewer"},
      {{"-app=Viewer", "-path='\\Viewer'", "--check"}, "-app=Viewer -path=\\Viewer"},
  };
  for (const auto& c : cases) {
    const ClientCommandLine line = ParseClientCommandLine(c.arguments, kNoEnvironment);
    EXPECT_EQ(line.error, "") << c.deviceLine;
    EXPECT_EQ(line.DeviceCommandLine(), c.deviceLine);
  }
  const ClientCommandLine options = ParseClientCommandLine(
      {"-path=\\Program", "Files\\Viewer", "--yes", "-app=Viewer", "--device-root", "D", "--check"}, kNoEnvironment);
  EXPECT_TRUE(options.parsed.settings.unattended);
  EXPECT_EQ(options.parsed.settings.deviceRoot, "D");
  EXPECT_TRUE(options.checkOnly);
  EXPECT_FALSE(options.version);
}

// Nothing is guessed: each fault is a usage error that names it.
TEST(ClientCommandLine, WhatItDoesNotUnderstandIsAUsageErrorNamingIt) {
  const struct {
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {{"-v", "--yes", "-app=Viewer", "-path=\\V"}, "unknown option -v (see --help)"},
      {{"-app=Viewer", "-path=\\V", "--bogus"}, "unknown option --bogus (see --help)"},
      {{"-app=Viewer", "-app=Other", "-path=\\V"}, "-app= is given twice"},
      {{"-app=Viewer", "-path=\\V", "-path=\\W"}, "-path= is given twice"},
      {{"-app=", "-path=\\V"}, "-app= names no product"},
      {{"-app=Viewer", "-path="}, "-path= names no folder"},
      {{"Viewer", "-path=\\V"}, "unexpected argument \"Viewer\""},
      {{"-app=Viewer", "-path=\\V", "--server"}, "the option --server needs a value"},
      // Under the cap no transfer could reach the floor that ends an unattended one:
      // the run would never end.
      {{"--yes", "--max-rate", "1", "-app=Viewer", "-path=\\V"},
       "the rate cap of 1 bytes a second (--max-rate, UPDATER_MAX_RATE) is below the floor of 1024 bytes a second "
       "that an unattended run (--yes, UPDATER_UNATTENDED) keeps"},
      {{"--max-rate", "1023", "-app=Viewer", "--yes", "-path=\\V"}, "the rate cap of 1023 bytes a second"},
      // Quiet is for a run nobody answers: a person's run would hide its own questions.
      {{"--quiet", "-app=Viewer", "-path=\\V"},
       "--quiet (UPDATER_QUIET) is for a run without questions: give --yes or --check with it"},
      // The runs that look at what is installed: one at a time, always of a product.
      {{"--rollback", "--verify", "-app=Viewer", "-path=\\V"}, "--check, --rollback, --verify and --repair are each"},
      {{"--check", "--repair", "-app=Viewer", "-path=\\V"}, "--check, --rollback, --verify and --repair are each"},
      {{"--rollback"}, "--rollback, --verify and --repair need -app=PRODUCT"},
      {{"--repair", "-app=Viewer"}, "--rollback, --verify and --repair need -app=PRODUCT"},
      {{"--keep-updates", "101", "-app=Viewer", "-path=\\V"}, "--keep-updates needs a number of updates to keep"},
      {{"--keep-updates", "-1", "-app=Viewer", "-path=\\V"}, "--keep-updates needs a number of updates to keep"},
      // A channel is one segment of the server's path: anything else would ask elsewhere.
      {{"--channel", "../Other", "-app=Viewer", "-path=\\V"}, "the channel \"../Other\" (--channel, UPDATER_CHANNEL) is not"},
      {{"--channel", "Beta", "-app=Viewer", "-path=\\V"}, "the channel \"Beta\""},
  };
  for (const auto& c : cases) {
    const ClientCommandLine line = ParseClientCommandLine(c.arguments, kNoEnvironment);
    EXPECT_EQ(line.error.substr(0, std::string(c.error).size()), c.error) << line.error;
  }
  // The same from the environment; a cap at the floor, or a person's run, which has no
  // floor, is taken.
  const platform::EnvironmentLookup capped = [](const char* name) -> const char* {
    const std::string variable = name;
    return variable == "UPDATER_UNATTENDED" ? "1" : variable == "UPDATER_MAX_RATE" ? "100" : nullptr;
  };
  EXPECT_EQ(ParseClientCommandLine({"-app=Viewer", "-path=\\V"}, capped).error.substr(0, 36),
            "the rate cap of 100 bytes a second (");
  for (const std::vector<std::string>& taken :
       {std::vector<std::string>{"--yes", "--max-rate", "1K", "-app=Viewer", "-path=\\V"},
        std::vector<std::string>{"--max-rate", "1", "-app=Viewer", "-path=\\V"},
        std::vector<std::string>{"--yes", "--max-rate", "0", "-app=Viewer", "-path=\\V"},
        std::vector<std::string>{"--yes", "--quiet", "-app=Viewer", "-path=\\V"},
        std::vector<std::string>{"-app=Viewer", "--quiet", "-path=\\V", "--check"},
        std::vector<std::string>{"--quiet", "--rollback", "-app=Viewer", "-path=\\V"},
        std::vector<std::string>{"--keep-updates", "0", "-app=Viewer", "-path=\\V"},
        std::vector<std::string>{"--channel", "beta-2.x", "-app=Viewer", "-path=\\V", "--now"}})
    EXPECT_EQ(ParseClientCommandLine(taken, kNoEnvironment).error, "") << taken[1] << " " << taken[2];
  // Without both, main asks whether a self-update handed a product over.
  const ClientCommandLine empty = ParseClientCommandLine({"--yes"}, kNoEnvironment);
  EXPECT_EQ(empty.error, "");
  EXPECT_FALSE(empty.hasProduct);
  EXPECT_EQ(empty.DeviceCommandLine(), "");
}

}  // namespace
}  // namespace ui
