// A server's request to be left alone, kept between runs with the rest of the client's
// state (server.wait in its kept-state folder). A run whose server asks for a wait longer
// than the run waits keeps the wait's end; a later unattended run does not ask that server
// before it, and ends as ServerBusy at once. A person's run is not held back by it: it
// asks anyway, and says so. The record vouches for nothing: one that is unreadable, for
// another server, over, or further off than kLongestKeptWait is removed and not obeyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/device.h"
#include "platform/error.h"
#include "updater/resources/string_table.h"
#include "updater/transfer/transfer_set.h"

namespace engine {

// The longest wait a device keeps, and believes: a server that asks for more is asked
// again after a day, and a record further off than that is a clock set back or not ours.
inline constexpr std::chrono::hours kLongestKeptWait{24};

// Where the wait is kept for the client in `appDir` (ending in a backslash).
std::u16string ServerWaitPath(const std::u16string& appDir);

// Keeps the end of the wait a server asked for, from `now`, at most kLongestKeptWait.
platform::Status KeepServerWait(const platform::Device& device, const std::u16string& appDir,
                                const transfer::ServerWaitNote& note, std::chrono::system_clock::time_point now);

// The end (seconds since the epoch) of the wait kept for `server` that is still to come;
// none where none is kept, or the record is over, another server's, unreadable or
// further off than kLongestKeptWait from `now` (it is then removed).
std::optional<std::int64_t> KeptServerWait(const platform::Device& device, const std::u16string& appDir,
                                           const std::string& server, std::chrono::system_clock::time_point now);

// At the start of a check: an unattended run ends as ServerBusy, asking nothing, while a
// wait kept for the run's server lasts; a person's run goes on and the log says so.
// `server` is the server setting; `note` hears the line a person's run is told.
platform::Status HonourKeptServerWait(const platform::Device& device, const std::u16string& appDir,
                                      const std::u16string& server, const StringTable& strings, bool unattended,
                                      const std::function<void(const std::string&)>& note);

// A transfer that ended as ServerBusy, worded for the person: until when the server asked
// to be left alone, as kept; `failed` the detail.
platform::Error ServerBusyFailure(const platform::Device& device, const std::u16string& appDir,
                                  const std::u16string& server, const StringTable& strings, const platform::Error& failed);

}  // namespace engine
