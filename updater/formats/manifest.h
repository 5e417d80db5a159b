// The update manifest "update.info": the server's list of a product's newest files,
// their groups, the lowest client version it needs and whether installation waits
// for the next soft reset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "updater/formats/records.h"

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
};

ManifestContent ParseManifestText(std::string_view bytes);
