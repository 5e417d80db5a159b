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
  };
  for (const auto& c : cases) {
    const ClientCommandLine line = ParseClientCommandLine(c.arguments, kNoEnvironment);
    EXPECT_EQ(line.error.substr(0, std::string(c.error).size()), c.error) << line.error;
  }
  // Without both, main asks whether a self-update handed a product over.
  const ClientCommandLine empty = ParseClientCommandLine({"--yes"}, kNoEnvironment);
  EXPECT_EQ(empty.error, "");
  EXPECT_FALSE(empty.hasProduct);
  EXPECT_EQ(empty.DeviceCommandLine(), "");
}

}  // namespace
}  // namespace ui
