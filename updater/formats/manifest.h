// The update manifest "update.info": the server's list of a product's newest files,
// their groups, the lowest client version it needs and whether installation waits
// for the next soft reset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/formats/records.h"

// A "<sha256>SERVERFILE SIZE HEX" line: the size and digest of a file as the client
// requests it from the server.
struct FileDigest {
  std::u16string serverFile;  // lower-cased, as the entries' names are
  std::int64_t size = 0;
  std::string sha256;         // 64 lower-case hex digits
};

struct ManifestContent {
  CFileList bin;
  CDepFileList cfg;
  CDepFileList usr;
  CCvrFileList cvr;
  CGroupList groups;
  std::optional<std::u16string> serverVersion;  // the last "ver" line, if any
  bool postResetCopy = false;
  // The server answered with a web page; the lists hold what came before that line.
  bool webPage = false;
  // What a signed manifest adds; a client of the original format ignores these lines.
  // Each line's text is kept as written, every occurrence of it: whoever trusts the
  // manifest decides what a missing, repeated or unreadable one means.
  std::vector<FileDigest> digests;
  std::vector<std::u16string> serials;   // "<serial>N"
  std::vector<std::u16string> expiries;  // "<expires>YYYY-MM-DDThh:mm:ssZ"
  std::vector<std::u16string> products;  // "<product>SERVERFOLDER": the product it was published for
};

ManifestContent ParseManifestText(std::string_view bytes);
