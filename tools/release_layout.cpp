#include "tools/release_layout.h"

#include <sstream>

#include "platform/text.h"
#include "updater/formats/text_lines.h"

namespace tools {

namespace {

// Splits at any run of whitespace and has no quoting, so a path with a blank in it comes back as
// two words. No word is ever empty, which lets the parser read words[0][0] once it knows the list
// is not empty.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

platform::Status CheckVersion(std::string_view version) {
  const std::string quoted = "the version \"" + std::string(version) + "\"";
  if (version.size() != 4)
    return platform::Status::Fail(platform::ErrorKind::Usage, quoted + " is not 4 characters (for example 1.20)");
  for (char c : version)
    if (c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x20)
      return platform::Status::Fail(platform::ErrorKind::Usage, quoted + " holds a blank");
  return platform::Status::Ok();
}

platform::Status CheckPlainName(std::string_view name, std::string_view what) {
  if (name.empty() || !formats::IsPlainFileName(platform::Widen(name)) ||
      name.find(' ') != std::string_view::npos || name.find('\t') != std::string_view::npos)
    return platform::Status::Fail(platform::ErrorKind::Usage,
                                  std::string(what) + " \"" + std::string(name) + "\" is not a plain file name");
  return platform::Status::Ok();
}

namespace {

// The group kind whose rows show the entries of a kind.
std::string GroupKindOf(const std::string& entryKind) {
  // The caller passes only the four entry keywords, so the fall-through to "int" stands for cvr. A
  // new entry keyword needs its own line here.
  if (entryKind == "bin") return "bin";
  if (entryKind == "cfg") return "db";
  if (entryKind == "usr") return "user";
  return "int";
}

}  // namespace

const char* const kLayoutFormatHelp =
    "The layout, one line each (\"#\" starts a comment):\n"
    "  ver 0.01                        lowest client version the product needs (optional)\n"
    "  postresetcopy                   install after the next reset of the device (optional)\n"
    "  group bin|db|user|int LABEL     a group, a row of the client's files screen, and its label\n"
    "  bin PATH                        a program or library (shown under a \"group bin\")\n"
    "  cfg PATH [needs NAME...]        a settings file (under a \"group db\")\n"
    "  usr PATH [needs NAME...]        a user file (under a \"group user\")\n"
    "  cvr PATH SERVERFILE [needs NAME...]  a file sized by another server file (under a \"group int\")\n"
    "PATH is the file's place on the device, relative to the product's folder or from \"\\\"\n"
    "(for example data\\viewer.cfg or \\windows\\viewer.dll); its file name is the release file\n"
    "published. Entries stand under a group line of their kind; \"needs\" names files that must\n"
    "be at least as new as in this release.\n";

platform::Result<ReleaseLayout> ParseReleaseLayout(std::string_view text) {
  ReleaseLayout layout;
  std::istringstream in{std::string(text)};
  int number = 0;
  // The group line entries stand under, and the kinds of groups seen.
  std::string groupKind, groupLine;
  int groupNumber = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> words = Words(line);
    if (words.empty() || words[0][0] == '#') continue;
    auto fail = [&](const std::string& why) {
      return platform::Error(platform::ErrorKind::Usage, "line " + std::to_string(number) + ": " + why);
    };
    auto failWith = [&](const platform::Status& why) { return fail(why.message()); };
    const std::string& keyword = words[0];
    if (keyword == "ver") {
      if (words.size() != 2) return fail("ver takes one version");
      if (platform::Status why = CheckVersion(words[1]); !why.ok()) return failWith(why);
      layout.clientVersion = words[1];
    } else if (keyword == "postresetcopy") {
      layout.postResetCopy = true;
    } else if (keyword == "group") {
      if (words.size() < 3 || (words[1] != "bin" && words[1] != "db" && words[1] != "user" && words[1] != "int"))
        return fail("a group is \"group bin|db|user|int LABEL\"");
      const size_t label = line.find(words[2], line.find(words[1]) + words[1].size());
      layout.groups.push_back({words[1], line.substr(label)});
      groupKind = words[1];
      groupLine = line;
      groupNumber = number;
    } else if (keyword == "bin" || keyword == "cfg" || keyword == "usr" || keyword == "cvr") {
      if (words.size() < 2) return fail(keyword + " needs a device path");
      // The client shows an entry in the first group of its kind, wherever it stands: one
      // under another kind's group would show in a row it does not belong to, and one
      // before every group line would stand in no row at all.
      if (groupKind.empty())
        return fail("the " + keyword + " entry \"" + line + "\" stands before any group line; " + keyword +
                    " entries belong under a \"group " + GroupKindOf(keyword) + "\" line");
      if (groupKind != GroupKindOf(keyword))
        return fail("a " + keyword + " entry stands under \"" + groupLine + "\" (line " + std::to_string(groupNumber) +
                    "); " + keyword + " entries belong under a \"group " + GroupKindOf(keyword) + "\" line");
      LayoutEntry entry;
      entry.kind = keyword;
      const std::string& path = words[1];
      const size_t slash = path.rfind('\\');
      entry.dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
      entry.name = slash == std::string::npos ? path : path.substr(slash + 1);
      if (platform::Status why = CheckPlainName(entry.name, "the file"); !why.ok()) return failWith(why);
      size_t next = 2;
      if (keyword == "cvr") {
        if (words.size() < 3) return fail("cvr needs a device path and a server file");
        entry.serverFile = words[2];
        if (platform::Status why = CheckPlainName(entry.serverFile, "the server file"); !why.ok()) return failWith(why);
        next = 3;
      }
      if (next < words.size()) {
        if (words[next] != "needs" || keyword == "bin")
          return fail("the path \"" + path + " " + words[next] +
                      "...\" holds a blank, which the client cannot read (only \"needs NAME...\" may follow a path)");
        entry.needs.assign(words.begin() + static_cast<std::ptrdiff_t>(next) + 1, words.end());
        if (entry.needs.empty()) return fail("needs names no file");
      }
      layout.entries.push_back(std::move(entry));
    } else {
      return fail("unknown keyword \"" + keyword + "\"");
    }
  }
  return layout;
}

}  // namespace tools
