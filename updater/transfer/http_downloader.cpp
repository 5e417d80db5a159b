/*
 * Runs single requests over one connection pool and hands out options that put other transfer sets
 * on the same pool. Run publishes the address of its local set under the mutex while it works and
 * keeps the byte count afterwards, so that BytesRead can answer from another thread. Close acts
 * through the pool and so also reaches sets started elsewhere on it.
 */
#include "updater/transfer/http_downloader.h"

#include <optional>
#include <utility>

#include "platform/settings.h"

CHttpDownloader::CHttpDownloader(const platform::Device& device, const std::atomic<int>& cancel)
    : m_device(device), m_cancel(cancel), m_caFile(platform::SettingsFromEnvironment().caFile.value_or("")) {}

CHttpDownloader::~CHttpDownloader() = default;

void CHttpDownloader::DeleteTransferLogOnce() const {
  // The root's log of transfers goes once a run, not at every request.
  if (!m_bLogDeleted.exchange(true)) (void)m_device.DeleteFile(u"\\t.log");
}

transfer::TransferOptions CHttpDownloader::Options() const {
  transfer::TransferOptions options;
  options.pool = &m_pool;
  options.caFile = m_caFile;
  // The callback holds `this`, so a set using these options must not outlive the downloader.
  options.beforeRequests = [this] { DeleteTransferLogOnce(); };
  return options;
}

platform::Result<transfer::TransferAnswer> CHttpDownloader::Run(transfer::TransferRequest request,
                                                                 transfer::TransferOptions options) {
  options.pool = &m_pool;
  transfer::TransferSet set(m_cancel, std::move(options));
  set.Add(std::move(request));
  {
    std::lock_guard lock(m_mutex);
    m_pRunning = &set;
  }
  std::optional<platform::Result<transfer::TransferAnswer>> outcome;
  const platform::Status ran =
      set.Run([&outcome](size_t, platform::Result<transfer::TransferAnswer> answer) { outcome = std::move(answer); });
  {
    // The address goes and the count is stored under one lock: a reader never follows a pointer to
    // the destroyed set, nor sees the previous count in between.
    std::lock_guard lock(m_mutex);
    m_pRunning = nullptr;
    m_nBytesRead = set.BytesReceived();
  }
  // A set that could not start reports no request.
  if (!outcome) return ran.ok() ? platform::Error(platform::ErrorKind::NotConnected, "libcurl cannot start") : ran.error();
  return std::move(*outcome);
}

void CHttpDownloader::Close() { m_pool.EndRunningSets(); }

std::int64_t CHttpDownloader::BytesRead() const {
  std::lock_guard lock(m_mutex);
  return m_pRunning ? m_pRunning->BytesReceived() : m_nBytesRead;
}
