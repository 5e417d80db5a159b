/*
 * Stores, checks and reports the time until which a server wants no requests. KeepServerWait
 * writes the record, and KeptServerWait is the one reader, which also deletes a record it does not
 * believe. HonourKeptServerWait and ServerBusyFailure both go through that reader, so either can
 * clear a stale record while deciding whether to stop or how to word the failure.
 */
#include "updater/engine/server_wait.h"

#include <ctime>

#include "platform/text.h"
#include "updater/engine/engine_error.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/publication_stamp.h"
#include "updater/formats/reserved_names.h"
#include "updater/formats/server_wait.h"
#include "updater/log/activity_log_writer.h"
#include "updater/transfer/server_url.h"

namespace engine {

namespace {

using Clock = std::chrono::system_clock;

// Whole seconds; the fraction is dropped.
std::int64_t SecondsOf(Clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// The server the run asks, named as the transfers name it.
std::string RunServer(const std::u16string& server) {
  return transfer::ServerOf(ServerBaseUrl(platform::Narrow(server)));
}

std::u16string UntilText(std::int64_t until) {
  return platform::Widen(formats::UtcTimestamp(static_cast<std::time_t>(until)));
}

}  // namespace

std::u16string ServerWaitPath(const std::u16string& appDir) {
  return appDir + std::u16string(formats::kCacheFolderName) + u"\\" + std::u16string(formats::kServerWaitName);
}

platform::Status KeepServerWait(const platform::Device& device, const std::u16string& appDir,
                                const transfer::ServerWaitNote& note, Clock::time_point now) {
  // Rounded up before the cap: 90.2 seconds become 91, and 30 hours become 86400 seconds. The
  // record holds the end as an absolute time, so a later run needs no knowledge of when the wait
  // began.
  const auto wait = std::min<std::chrono::seconds>(std::chrono::ceil<std::chrono::seconds>(note.wait), kLongestKeptWait);
  const platform::Result<std::string> record = formats::FormatServerWait({note.server, SecondsOf(now) + wait.count()});
  if (!record.ok()) return record.error();
  if (platform::Status made = device.CreateFolders(appDir + std::u16string(formats::kCacheFolderName)); !made.ok())
    return made;
  return device.WriteFileAtomically(ServerWaitPath(appDir), *record);
}

std::optional<std::int64_t> KeptServerWait(const platform::Device& device, const std::u16string& appDir,
                                           const std::string& server, Clock::time_point now) {
  const std::u16string path = ServerWaitPath(appDir);
  const platform::Result<std::string> bytes = device.ReadFile(path, formats::kMaxServerWaitRecordBytes);
  if (!bytes.ok()) {
    // Nothing kept is the common case; anything else there is not a record of ours.
    if (bytes.kind() != platform::ErrorKind::NotFound) (void)device.DeleteFile(path);
    return std::nullopt;
  }
  const platform::Result<formats::ServerWait> wait = formats::ParseServerWait(*bytes);
  const std::int64_t at = SecondsOf(now);
  // The parse result is tested first because the other conditions read the parsed record. With the
  // clock at 1000, an end of 1000 is already over, 1001 to 87400 is believed, and 87401 is too far
  // off.
  const bool believed = wait.ok() && wait->server == server && wait->until > at &&
                        wait->until - at <= std::chrono::seconds(kLongestKeptWait).count();
  if (!believed) {
    // Only an unreadable record is logged; one that is over, too far off or for another server is
    // dropped silently.
    if (!wait.ok())
      activity::WriteLog(device, path + u": " + platform::Widen(wait.error().message()) + u"; removed");
    (void)device.DeleteFile(path);
    return std::nullopt;
  }
  return wait->until;
}

platform::Status HonourKeptServerWait(const platform::Device& device, const std::u16string& appDir,
                                      const std::u16string& server, const StringTable& strings, bool unattended,
                                      const std::function<void(const std::string&)>& note) {
  // Must be named exactly as in the stored note, since KeptServerWait compares the two as plain
  // text.
  const std::string asked = RunServer(server);
  const std::optional<std::int64_t> until = KeptServerWait(device, appDir, asked, Clock::now());
  if (!until) return platform::Status::Ok();
  const std::string told = asked + " asked to be left alone until " + formats::UtcTimestamp(static_cast<std::time_t>(*until));
  // The record stays in place here, so a later unattended run is still held back by it.
  if (!unattended) {
    note(told + "; a person's run asks anyway");
    return platform::Status::Ok();
  }
  const std::string detail = told + ": this unattended run asks nothing before then";
  activity::WriteLog(device, platform::Widen(detail));
  // The person sees the localized message with the end time; the detail also names the server.
  return Failure(platform::ErrorKind::ServerBusy, FillMessage(strings.Load(IDS_ERR_SERVER_BUSY), {UntilText(*until)}),
                 detail);
}

platform::Error ServerBusyFailure(const platform::Device& device, const std::u16string& appDir,
                                  const std::u16string& server, const StringTable& strings, const platform::Error& failed) {
  // Relies on the wait having been stored beforehand. If none is found, or it has run out by now,
  // the message says the wait is over instead of giving a time.
  const std::optional<std::int64_t> until = KeptServerWait(device, appDir, RunServer(server), Clock::now());
  platform::Error error =
      Failure(platform::ErrorKind::ServerBusy,
              FillMessage(strings.Load(IDS_ERR_SERVER_BUSY), {until ? UntilText(*until) : u"its wait is over"}),
              failed.Describe());
  // The new error does not take over the URL by itself, so it is carried across when the failed
  // transfer had one.
  if (!failed.url().empty()) error.AtUrl(failed.url());
  return error;
}

}  // namespace engine
