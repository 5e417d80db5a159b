// The HTTP downloader: the run's link to its servers. It holds the connections every
// transfer set of the run shares and the options the settings give every request, and
// runs one request of its own on them through the transfer engine, on the thread that
// asks. Close ends whatever runs on the run's connections, from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/device.h"
#include "platform/error.h"
#include "updater/transfer/connection_pool.h"
#include "updater/transfer/transfer_set.h"

class CHttpDownloader {
 public:
  // `cancel` is the owner's cancel flag; it outlives the downloader.
  CHttpDownloader(const platform::Device& device, const std::atomic<int>& cancel);
  CHttpDownloader(const CHttpDownloader&) = delete;
  CHttpDownloader& operator=(const CHttpDownloader&) = delete;
  virtual ~CHttpDownloader();

  // What every transfer set of the run starts from: the run's connections, the
  // certificates the settings add to the system's, and "\t.log", the root's log of
  // transfers, deleted before the run's first request.
  transfer::TransferOptions Options() const;

  // One request, on the run's connections whatever `options` say, driven by the calling
  // thread until it has its outcome. The cancel flag and Close end it (Cancelled).
  platform::Result<transfer::TransferAnswer> Run(transfer::TransferRequest request, transfer::TransferOptions options);

  // Ends every transfer running on the run's connections, from any thread, as a cancel
  // would: each reports Cancelled and its set returns. Transfers started later run.
  void Close();

  // Body bytes received by the request Run drives now, or else by the last one; safe to
  // read from any thread.
  std::int64_t BytesRead() const;
  // How many connections the run has opened; for tests and benchmarks.
  long ConnectionsOpened() const { return m_pool.ConnectionsOpened(); }

 private:
  // Deletes "\t.log" once for the downloader's life (a run).
  void DeleteTransferLogOnce() const;

  const platform::Device& m_device;
  const std::atomic<int>& m_cancel;
  // Every set of the run takes it, whoever hands out the options.
  mutable transfer::ConnectionPool m_pool;
  std::string m_caFile;  // UPDATER_CA_FILE, --ca-file
  mutable std::atomic<bool> m_bLogDeleted{false};
  mutable std::mutex m_mutex;  // guards the two below
  const transfer::TransferSet* m_pRunning = nullptr;  // the set Run drives, while it runs
  std::int64_t m_nBytesRead = 0;                       // what the last one received
};
