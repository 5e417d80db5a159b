#include "platform/startup_folder.h"

#include <algorithm>

#include "platform/device_path.h"
#include "platform/text.h"

namespace platform {

std::string ShortcutText(std::u16string_view target) {
  const std::string text = Narrow(target);
  return std::to_string(text.size()) + "#" + text;
}

std::optional<std::u16string> ShortcutTarget(std::string_view bytes) {
  const size_t hash = bytes.find('#');
  if (hash == 0 || hash == std::string_view::npos) return std::nullopt;
  size_t length = 0;
  for (char c : bytes.substr(0, hash)) {
    // Stopping once length exceeds the file's size keeps a long run of digits from overflowing the
    // multiplication below.
    if (c < '0' || c > '9' || length > bytes.size()) return std::nullopt;
    length = length * 10 + static_cast<size_t>(c - '0');
  }
  std::string_view text = bytes.substr(hash + 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // A count past the end of the text is refused; text beyond the count is dropped, so 3#abcd gives
  // abc.
  if (length > text.size()) return std::nullopt;
  return Widen(text.substr(0, length));
}

Status CreateShortcut(const Device& device, std::u16string_view shortcutPath, std::u16string_view target) {
  const std::string text = ShortcutText(target);
  // A shortcut that already holds these bytes is left as it is: a start writes nothing
  // it does not change.
  if (const Result<std::string> held = device.ReadFile(shortcutPath, static_cast<std::int64_t>(text.size()) + 1);
      held.ok() && *held == text)
    return Status::Ok();
  Status folder = device.CreateFolders(DevicePathParent(shortcutPath));
  if (!folder.ok()) return folder;
  return device.WriteFileAtomically(shortcutPath, text);
}

ShortcutCommand SplitShortcutTarget(std::u16string_view target) {
  ShortcutCommand command;
  size_t pos = 0;
  while (pos < target.size() && target[pos] == u' ') ++pos;
  if (pos < target.size() && target[pos] == u'"') {
    const size_t close = target.find(u'"', pos + 1);
    // Without a closing quote the program takes the rest of the target.
    const size_t end = close == std::u16string_view::npos ? target.size() : close;
    command.program = target.substr(pos + 1, end - pos - 1);
    pos = end == target.size() ? end : end + 1;
  } else {
    // With no blank, find returns npos, which min turns into the target's end.
    const size_t end = std::min(target.find(u' ', pos), target.size());
    command.program = target.substr(pos, end - pos);
    pos = end;
  }
  while (pos < target.size()) {
    while (pos < target.size() && target[pos] == u' ') ++pos;
    size_t end = pos;
    while (end < target.size() && target[end] != u' ') ++end;
    if (end > pos) command.arguments.push_back(Narrow(target.substr(pos, end - pos)));
    pos = end;
  }
  return command;
}

}  // namespace platform
