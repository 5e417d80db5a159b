// Entries a hostile device may hold where a program expects an ordinary file: a FIFO
// (whose reader waits for a writer for ever), a socket, a hard link to a file outside
// the device, a sparse file of a gibibyte that takes no disk.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

enum class OddFile { Fifo, Socket, HardLink, Sparse1GiB };

// Makes the entry at `path` (its folder exists; an entry there is replaced); a hard
// link names `outsideFile`. A socket stays bound while the returned holder lives.
class OddFileMade {
 public:
  OddFileMade(OddFile kind, const std::filesystem::path& path, const std::filesystem::path& outsideFile = {}) {
    std::filesystem::remove(path);
    switch (kind) {
      case OddFile::Fifo:
        ok_ = ::mkfifo(path.c_str(), 0644) == 0;
        break;
      case OddFile::Socket: {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.string().size() >= sizeof address.sun_path) break;
        std::strcpy(address.sun_path, path.c_str());
        ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(listener_, 1) == 0;
        break;
      }
      case OddFile::HardLink:
        ok_ = ::link(outsideFile.c_str(), path.c_str()) == 0;
        break;
      case OddFile::Sparse1GiB: {
        std::ofstream(path).close();
        std::error_code ec;
        std::filesystem::resize_file(path, std::uintmax_t{1} << 30, ec);
        ok_ = !ec;
        break;
      }
    }
  }
  OddFileMade(const OddFileMade&) = delete;
  OddFileMade& operator=(const OddFileMade&) = delete;
  ~OddFileMade() {
    if (listener_ >= 0) ::close(listener_);
  }
  bool ok() const { return ok_; }

 private:
  int listener_ = -1;
  bool ok_ = false;
};
