// The HTTP downloader: one GET or HEAD request at a time to the update server, on one
// libcurl handle kept for the whole run, so that every request after the first goes
// over the same kept-alive connection. The thread that asks drives the transfer
// itself: SendRequest runs it until the answer's head is known (the body waits,
// paused, for its file), StartRead names the local file, and WaitDone runs it on to
// its end. Only the byte count, the cancel flag and Close are for other threads. The
// cancel flag is the owner's (the document's): every wait here looks at it, so a
// cancelled transfer ends promptly however silent the server is.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/device.h"

// How slow a transfer may be: one whose average rate stays below the floor for the
// whole window fails, whether it waits for the answer's head or reads the body. A
// server that trickles its answer cannot hold a run without end.
struct TransferLimits {
  long minBytesPerSecond = 1024;
  long slowWindowSeconds = 60;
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

  // Deletes "\t.log", the root's log of transfers, once for the downloader's life (a
  // run): Open does, and so does every other road to the network.
  void DeleteTransferLogOnce() const;
  bool Open();
  bool Connect(const std::string& server);
  // Sends GET for the object path and waits for the answer's head: its Content-Length,
  // or kNoRequest, kSendFailed or kNoContentLength; kCancelled as soon as the cancel
  // flag is set.
  std::int64_t SendRequest(const std::string& objectPath);
  // The same answer's length through HEAD, the transfer ended: no body is sent. A
  // server that refuses HEAD (501, 405) is asked with GET instead, for the rest of the
  // run, and only the answer's head is read before the transfer ends.
  std::int64_t QuerySize(const std::string& objectPath);
  // Sees every piece of the body once it is written, on the thread that drives the
  // transfer: a digest taken on the way costs no second read of the file.
  using BodyTap = std::function<void(std::string_view)>;
  // Creates the local file (a device path) for the body of the request sent last.
  bool StartRead(std::u16string_view localPath, BodyTap tap = {});
  // Whether no transfer is under way: the last one ended, or none was started.
  int IsDone() const;
  // Runs the transfer for up to the given time; true once it has ended.
  bool WaitDone(int milliseconds);
  // Ends the request under way, from any thread: the file is closed before it returns.
  // The connection stays for the next request; Open and Connect start again.
  void Close();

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
  // The URL of the last request.
  std::string LastUrl() const;

  // How many connections the run has opened; for tests and benchmarks.
  long ConnectionsOpened() const;

 private:
  // The libcurl handles and the request's state, with the callbacks that reach them.
  struct Transfer;

  // The steps below run with m_driveMutex held: only one thread at a time calls libcurl.
  std::int64_t Request(const std::string& objectPath, bool headOnly);
  // Runs libcurl until `enough` holds, the transfer ends or the time is up.
  template <class Enough>
  void Drive(Enough enough, int milliseconds);
  // Takes the handle off the connection's work: the transfer, ended or not, is over.
  void EndTransfer(int result);
  // Ends a GET whose head was all that was wanted; its body is never read.
  void EndAfterHead();
  bool StopAsked() const;

  const platform::Device& m_device;
  const std::atomic<int>& m_cancel;
  std::mutex m_driveMutex;
  mutable std::mutex m_mutex;  // guards the request's settings and outcome in *m_pTransfer
  // The libcurl handles, which live as long as the downloader, and the request's state.
  std::unique_ptr<Transfer> m_pTransfer;
  std::atomic<int> m_bStop{0};
  std::atomic<int> m_bDone{1};
  std::atomic<std::int64_t> m_nBytesRead{0};
  mutable std::atomic<bool> m_bLogDeleted{false};
};
