// A product's release layout, the publisher's input: which release file goes where
// on the device, of which kind, in which group, and what a file needs.
//
//   ver 0.01                        lowest client version the product needs (optional)
//   postresetcopy                   install after the next reset (optional)
//   group bin Program files         a group: bin, db, user or int, and its label
//   bin viewer.exe                  an entry: kind and device path
//   bin \windows\viewer.dll
//   cfg data\viewer.cfg needs viewer.exe
//   cvr help\viewer.hlp viewerhlp.cab needs viewer.exe
//
// The file of an entry is the release file of its name; a "cvr" entry also names the
// server file whose size stands for it. "#" starts a comment line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tools {

struct LayoutEntry {
  std::string kind;  // bin, cfg, usr, cvr
  std::string dir;   // empty or ending in a backslash
  std::string name;
  std::string serverFile;  // cvr only
  std::vector<std::string> needs;
};

struct LayoutGroup {
  std::string kind;  // bin, db, user, int
  std::string label;
};

struct ReleaseLayout {
  std::string clientVersion = "0.01";
  bool postResetCopy = false;
  std::vector<LayoutGroup> groups;
  std::vector<LayoutEntry> entries;
};

// The layout, or a Usage error "line N: what is wrong" when it cannot be published.
platform::Result<ReleaseLayout> ParseReleaseLayout(std::string_view text);

// The layout's format, for a person (the publisher's --help).
extern const char* const kLayoutFormatHelp;

// Fine, or a Usage error saying why the client could not read this.
platform::Status CheckVersion(std::string_view version);
platform::Status CheckPlainName(std::string_view name, std::string_view what);

}  // namespace tools
