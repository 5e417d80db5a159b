// Sizes as every message of the client writes them: the files list, the progress of
// both front ends, the summary of a download and the limits named in refusals.
#pragma once

#include <cstdint>
#include <string>

// An amount in the unit that suits it: "512 B", "10.0 KB", "1.2 MB", "3.4 GB" (units of
// 1,000 bytes, one decimal). Anything of at least one byte shows as more than 0.
std::string HumanBytes(std::int64_t bytes);

// A bound, exactly: the largest binary unit that holds it whole ("64 KiB", "16 MiB"),
// else bytes ("1000 bytes").
std::string ExactBytes(std::int64_t bytes);
