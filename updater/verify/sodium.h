// The verify library's failures are platform::Error values of the Verify category
// (platform/error.h); what it needs of libsodium beyond them is starting it.
#pragma once

#include "platform/error.h"

namespace verify {

// False when libsodium cannot be started; safe to call from any thread, any number of times.
bool SodiumReady();

}  // namespace verify
