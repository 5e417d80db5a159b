// The client's command line, read strictly: our own "--" options anywhere, the product
// ("-app=PRODUCT") and its folder ("-path=FOLDER", whose blanks may have split it into
// several arguments) in any order, and nothing else. What the device's start-up reads
// is then the line in its one order: "-app=PRODUCT -path=FOLDER".
#pragma once

#include <string>
#include <vector>

#include "platform/settings.h"

namespace ui {

struct ClientCommandLine {
  platform::ParsedArguments parsed;  // settings and --help, as every program reads them
  bool version = false;              // --version
  bool checkOnly = false;            // --check: say what is new, change nothing
  bool rollback = false;             // --rollback: put back what the last update replaced
  bool verify = false;               // --verify: compare the installed files with the last accepted manifest
  bool repair = false;               // --repair: the same, then download and install those that differ
  std::string product;               // -app=
  std::string folder;                // -path=
  bool hasProduct = false;
  bool hasFolder = false;
  // A usage error naming what is wrong; empty when the line is sound. Neither -app nor
  // -path is not an error here: after its own update the client is started without
  // them and finds the product in self.tmp; main decides.
  std::string error;

  // "-app=PRODUCT -path=FOLDER", or empty without a product.
  std::string DeviceCommandLine() const;
};

ClientCommandLine ParseClientCommandLine(const std::vector<std::string>& arguments,
                                         const platform::EnvironmentLookup& lookup);

// The client's own options, for --help.
std::string ClientOptionsHelp();

}  // namespace ui
