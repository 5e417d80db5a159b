/*
 * Reads and writes the record of what an update replaced, holding both directions to the same
 * checks on paths, digests and kept names. The reader goes through the lines once, cutting words
 * off the front of each, and refuses the whole record at the first line that does not fit, so a
 * caller gets a complete record or an error. After the first line the order is free, except that
 * "end" comes last. The writer checks each value before adding it, so an unsound one yields an
 * error and no text.
 */
#include "updater/formats/kept_update.h"

#include <charconv>

#include "platform/text.h"

namespace formats {

namespace {

using platform::Error;
using platform::ErrorKind;

constexpr std::string_view kFirstLine = "updater-kept-update 1";

Error Malformed(const std::string& what) { return Error(ErrorKind::Malformed, "kept update record: " + what); }

bool IsDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Accepts plain decimal digits only. The sign is tested first because from_chars would take a
// minus; a number too large sets `ec`, and "12x" stops before the end of the text, so both are
// refused.
std::optional<std::int64_t> ParseSize(std::string_view text) {
  std::int64_t value = 0;
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A kept file's name: what the record's writer makes, a plain name of digits.
bool IsKeptName(std::u16string_view name) {
  // Digits alone leave no room for a separator or a dot, so a kept name always denotes a file
  // directly in the record's folder.
  if (name.empty() || name.size() > 12) return false;
  for (const char16_t c : name)
    if (c < u'0' || c > u'9') return false;
  return true;
}

bool IsCleanPath(std::u16string_view path) {
  // A line end inside a path would split its record line in two. The test for an empty path also
  // has to come before front() and back() below.
  if (path.empty() || path.find_first_of(u"\r\n") != std::u16string_view::npos) return false;
  for (const char16_t c : path)
    if (c > 0xff) return false;  // the device's 8-bit text
  return path.front() != u' ' && path.back() != u' ';
}

// Splits off the first blank-separated word of `rest`.
std::string_view Word(std::string_view& rest) {
  // Without a blank the word is all of `rest`, which is then left empty. Two blanks in a row give
  // an empty word, which the size and digest checks refuse.
  const size_t blank = rest.find(' ');
  const std::string_view word = rest.substr(0, blank);
  rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  return word;
}

}  // namespace

platform::Result<KeptUpdate> ParseKeptUpdate(std::string_view bytes) {
  KeptUpdate update;
  bool versions = false, staged = false, ended = false;
  size_t lineNumber = 0;
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    if (end == std::string_view::npos) return Malformed("its last line is cut short");
    const std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    ++lineNumber;
    // Tested before anything else on the line, so even a second "end" is refused.
    if (ended) return Malformed("a line after its end");
    if (lineNumber == 1) {
      if (line != kFirstLine) return Malformed("not a record of a kept update");
      continue;
    }
    std::string_view rest = line;
    const std::string_view key = Word(rest);
    const std::string where = " on line " + std::to_string(lineNumber);
    if (key == "end" && rest.empty()) {
      ended = true;
    } else if (key == "staged" && (rest == "0" || rest == "1") && !staged) {
      // A repeated line fails its `!staged` or `!versions` condition and so reaches the last
      // branch, which refuses it.
      update.staged = rest == "1";
      staged = true;
    } else if (key == "versions" && !versions) {
      // The order of the Word calls matters, as each shortens `rest`. What remains after the size
      // and digest is the path, whose inner blanks, as in "\Program Files", stay intact.
      const std::optional<std::int64_t> size = ParseSize(Word(rest));
      const std::string_view digest = Word(rest);
      if (!size || !IsDigest(digest) || !IsCleanPath(platform::Widen(rest)))
        return Malformed("a versions line that is not a size, a digest and a path" + where);
      update.versionsSize = *size;
      update.versionsSha256 = std::string(digest);
      update.versionFile = platform::Widen(rest);
      versions = true;
    } else if (key == "file") {
      ReplacedFile file;
      const std::string_view name = Word(rest);
      // After "-" the path follows at once; `keptName` stays unset, which marks a file the update
      // made.
      if (name != "-") {
        const std::optional<std::int64_t> size = ParseSize(Word(rest));
        const std::string_view digest = Word(rest);
        if (!IsKeptName(platform::Widen(name)) || !size || !IsDigest(digest))
          return Malformed("a file line that is not a kept name, a size and a digest" + where);
        file.keptName = platform::Widen(name);
        file.size = *size;
        file.sha256 = std::string(digest);
      }
      if (!IsCleanPath(platform::Widen(rest))) return Malformed("a file line without a device path" + where);
      file.target = platform::Widen(rest);
      update.files.push_back(std::move(file));
    } else {
      return Malformed("an unknown or repeated line" + where);
    }
  }
  if (lineNumber == 0) return Malformed("it is empty");
  // A record cut exactly between two lines still reads well line by line; only the missing "end"
  // gives it away.
  if (!ended) return Malformed("it has no end line");
  if (!versions) return Malformed("it names no installed-versions file");
  if (!staged) return Malformed("it does not say whether the update was staged");
  return update;
}

platform::Result<std::string> FormatKeptUpdate(const KeptUpdate& update) {
  // A negative size is refused here because ParseSize accepts no sign and could not read it back.
  if (!IsCleanPath(update.versionFile) || !IsDigest(update.versionsSha256) || update.versionsSize < 0)
    return Error(ErrorKind::Invalid, "kept update record without a sound installed-versions file");
  std::string out(kFirstLine);
  out += "\nversions " + std::to_string(update.versionsSize) + " " + update.versionsSha256 + " " +
         platform::Narrow(update.versionFile) + "\nstaged " + (update.staged ? "1" : "0") + "\n";
  for (const ReplacedFile& file : update.files) {
    if (!IsCleanPath(file.target))
      return Error(ErrorKind::Invalid, "kept update record with a file path that cannot be written: " +
                                           platform::Narrow(file.target));
    out += "file ";
    // Without a kept name, `size` and `sha256` are neither checked nor written, so values left in
    // them are not read back.
    if (file.keptName) {
      if (!IsKeptName(*file.keptName) || !IsDigest(file.sha256) || file.size < 0)
        return Error(ErrorKind::Invalid, "kept update record with an unsound kept file for " + platform::Narrow(file.target));
      out += platform::Narrow(*file.keptName) + " " + std::to_string(file.size) + " " + file.sha256;
    } else {
      out += "-";
    }
    out += " " + platform::Narrow(file.target) + "\n";
  }
  out += "end\n";
  return out;
}

}  // namespace formats
