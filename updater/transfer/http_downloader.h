// The HTTP downloader: one GET request at a time to the update server. SendRequest
// learns the answer's Content-Length; StartRead has a read thread of its own write
// the body to a local file, so that the waiting worker can watch the cancel flag
// and the download dialog can show the byte count. The cancel flag is its owner's
// (the document's): every wait here looks at it, so a cancelled transfer ends
// promptly however silent the server is.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/device.h"

// How slow a transfer may be: one whose average rate stays below the floor for the
// whole window fails, whether it waits for the answer's head or reads the body. A
// server that trickles its answer cannot hold a run without end.
struct TransferLimits {
  long minBytesPerSecond = 1024;
  long slowWindowSeconds = 60;
};

// What a transfer shares with its read thread.
class CTransferState {
 public:
  virtual ~CTransferState() = default;

  std::atomic<int> m_bStop{0};
  std::atomic<std::int64_t> m_nBytesRead{0};
  std::atomic<int> m_bDone{0};
  const std::atomic<int>* m_pCancel = nullptr;  // the owner's cancel flag; set before the read starts

  // Guarded by m_mutex; m_changed announces every change.
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_bHeadersKnown = false;   // the answer's status and length are known (or the transfer failed)
  long m_nStatus = 0;             // the HTTP status of the final answer
  std::int64_t m_nContentLength = -1;
  int m_nResult = 0;              // libcurl's result once done
  int m_nFile = -1;               // the local file, handed over by StartRead
  bool m_bWriteFailed = false;
  int m_nWriteError = 0;          // errno of the write that failed
  void* m_pMulti = nullptr;       // the read thread's libcurl multi handle, to wake it
};

class CHttpDownloader {
 public:
  // The results of SendRequest that are not a length.
  static constexpr std::int64_t kNoRequest = -1;
  static constexpr std::int64_t kSendFailed = -2;
  static constexpr std::int64_t kNoContentLength = -3;  // also: an answer that is not a 2xx success
  static constexpr std::int64_t kCancelled = -4;        // the cancel flag ended the wait for the answer

  // `cancel` is the owner's cancel flag; it outlives the downloader.
  CHttpDownloader(const platform::Device& device, const std::atomic<int>& cancel);
  CHttpDownloader(const CHttpDownloader&) = delete;
  CHttpDownloader& operator=(const CHttpDownloader&) = delete;
  virtual ~CHttpDownloader();

  bool Open();
  bool Connect(const std::string& server);
  // Sends GET for the object path and waits for the answer's head: its Content-Length,
  // or kNoRequest, kSendFailed or kNoContentLength; kCancelled as soon as the cancel
  // flag is set, while the request stops in the background (Close waits for it).
  std::int64_t SendRequest(const std::string& objectPath);
  // The same answer's length through HEAD, the transfer ended: no body is sent.
  std::int64_t QuerySize(const std::string& objectPath);
  // Creates the local file (a device path) and lets the read thread fill it.
  bool StartRead(std::u16string_view localPath);
  int IsDone() const;
  // Waits up to the given time for the read to end; true when it has.
  bool WaitDone(int milliseconds) const;
  void Stop();
  void Close();
  void KillReadThread();

  // The limits of the transfers that start from now on.
  void SetLimits(const TransferLimits& limits);

  // Bytes of the body received so far; safe to read from any thread.
  std::int64_t BytesRead() const;
  // Whether the last read brought the whole body: it ended without error, wrote every
  // byte, and received as many bytes as the Content-Length announced.
  bool ReadComplete() const;

  // What went wrong with the last request, for a person: the URL and the HTTP status or
  // the network's reason, or the local file and the system's reason. Whether the fault
  // was the device's own (a full disk, a folder that cannot take the file).
  std::string DescribeFailure() const;
  bool LocalFailure() const;

 private:
  std::shared_ptr<CTransferState> State() const;
  void StopAndJoin();
  std::int64_t Request(const std::string& objectPath, bool headOnly);

  const platform::Device& m_device;
  const std::atomic<int>& m_cancel;
  mutable std::mutex m_mutex;  // guards the members below against Close from another thread
  std::shared_ptr<CTransferState> m_pState;
  bool m_bInternetOpen = false;
  std::string m_strBaseUrl;  // the connection: scheme, host and port
  std::string m_strLastUrl;
  std::string m_strLocalFailure;  // the local file that could not be created, and why
  TransferLimits m_limits;
  // Certificates trusted besides the system's, for a private https server: the file
  // that UPDATER_CA_FILE (--ca-file) names.
  std::string m_strCaFile;
  std::atomic<bool> m_bLogDeleted{false};
  std::thread m_readThread;
};
