// The line discipline of the manifest and the installed-version file: a line ends at
// a CR and the byte after the CR is skipped unseen; the last line may end at the end
// of the data. A line is normalised by dropping its leading blanks (spaces and tabs),
// cutting it at a zero byte and widening it.
#pragma once

#include <string>
#include <string_view>

namespace formats {

inline bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Calls handle(line) for every line; stops early when handle returns false.
template <class Handle>
void ForEachCrLine(std::string_view bytes, Handle handle) {
  const size_t n = bytes.size();
  size_t start = 0;
  size_t pos = 0;
  while (pos <= n) {
    if (pos == n || bytes[pos] == '\r') {
      if (!handle(bytes.substr(start, pos - start))) return;
      pos += 2;
      start = pos;
    } else {
      ++pos;
    }
  }
}

// The hand-off files' lines: each ends at an LF (a CR stays part of its line); the
// last may end at the end of the data.
template <class Handle>
void ForEachLfLine(std::string_view bytes, Handle handle) {
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    handle(bytes.substr(start, end - start));
    start = end + 1;
  }
}

// Text of a line as records hold it, each byte its own unit, with ASCII letters lower-cased.
std::u16string WidenLowered(std::string_view text);

// A line without its leading blanks and without what follows a zero byte, in place; the
// readers that widen only the fields they keep start from this.
std::string_view NormalisedLine(std::string_view line);
std::u16string NormaliseLine(std::string_view line);
// The same into `out`, whose room is used again: a reader of many lines allocates once.
void NormaliseLineInto(std::string_view line, std::u16string& out);

// First position at or after `from` holding a blank (or not holding one), else text.size().
size_t FindBlank(std::u16string_view text, size_t from);
size_t FindNonBlank(std::u16string_view text, size_t from);
size_t FindBlank(std::string_view text, size_t from);
size_t FindNonBlank(std::string_view text, size_t from);

// Whether a name taken from a file can name a file and nothing else: not "." or "..",
// and no backslash, "/" or control character in it. A name split from its folder holds no
// backslash; one that stands alone (a patch's, a staged file's) must hold none either,
// or it would lead out of the folder it is meant for.
bool IsPlainFileName(std::u16string_view name);
bool IsPlainFileName(std::string_view name);  // the same of a name not yet widened

}  // namespace formats
