// The client's runs that look back at what is installed rather than forward to the
// server: --rollback puts back what the last update replaced, --verify compares the
// installed files with the last accepted manifest. Each prints what it did and ends
// with the exit status a script reads (exit_status.h).
#pragma once

#include <string>
#include <vector>

#include "platform/device.h"
#include "updater/resources/string_table.h"

namespace ui {

// Where the client and the product live, as the command line and the device give them.
struct RecoveryPlaces {
  std::u16string clientFolder;   // the client's own folder, ending in a backslash
  std::u16string product;        // -app=
  std::u16string productFolder;  // -path=, without a trailing backslash
};

int RunRollback(const platform::Device& device, const StringTable& strings, const RecoveryPlaces& places, bool quiet);

// The files that differ (lower-cased places, for a repair) in `differing`; the exit status
// of a --verify.
int RunVerify(const platform::Device& device, const StringTable& strings, const RecoveryPlaces& places, bool quiet,
              std::vector<std::u16string>* differing = nullptr);

}  // namespace ui
