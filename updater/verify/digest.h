// SHA-256 digests as lower-case hex, of bytes in memory or of a file read in blocks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "updater/verify/outcome.h"

namespace verify {

std::string Sha256Hex(std::string_view bytes);
// Never holds more than one block of the file in memory.
Outcome<std::string> Sha256HexOfFile(const std::filesystem::path& path);

}  // namespace verify
