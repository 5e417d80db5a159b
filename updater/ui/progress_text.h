// Progress as people read it: bytes in the unit that suits them, the part done, the
// rate and the time left.
#pragma once

#include <cstdint>
#include <string>

// "512 B", "10.0 KB", "1.2 MB", "3.4 GB" (units of 1,000 bytes, one decimal).
std::string HumanBytes(std::int64_t bytes);

// "1.2 MB of 4.5 MB"; a total that is not known yet shows the part done alone.
std::string BytesOfTotal(std::int64_t done, std::int64_t total);

// One line for a terminal: a bar of `barWidth` cells, bytes done of total, the rate
// and the time left, e.g. "[#####.....] 1.2 MB of 4.5 MB  600.0 KB/s  0:06 left".
// The rate and the time left appear once a fifth of a second has passed.
std::string ProgressLine(std::int64_t done, std::int64_t total, double seconds, int barWidth = 20);
