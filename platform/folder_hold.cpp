/*
 * Links each thread's holds into a stack through `previous_`, with `current` as its top, so no
 * lock is taken. Holds must therefore end in the reverse order of their creation, on the thread
 * that made them.
 */
#include "platform/folder_hold.h"

namespace platform {

namespace {
thread_local FolderHold* current = nullptr;
}  // namespace

FolderHold::FolderHold(const Device& device) : names_(device.names_.get()), previous_(current) { current = this; }

FolderHold::~FolderHold() { current = previous_; }

FolderHold* FolderHold::For(const FolderNames* names) {
  for (FolderHold* hold = current; hold != nullptr; hold = hold->previous_)
    if (hold->names_ == names) return hold;
  return nullptr;
}

const FolderHold::Held* FolderHold::Find(const std::string& spelledFolders) const {
  const auto it = held_.find(spelledFolders);
  return it == held_.end() ? nullptr : &it->second;
}

const FolderHold::Held* FolderHold::Keep(const std::string& spelledFolders, file_io::FileDescriptor& folder,
                                         const std::string& prefix, const std::filesystem::path& hostFolder) {
  // Retired descriptors are still open and so count too: 40 held and 24 retired leave no room.
  if (held_.size() + retired_.size() >= kMostFolders || held_.count(spelledFolders) != 0) return nullptr;
  return &held_.emplace(spelledFolders, Held{std::move(folder), prefix, hostFolder}).first->second;
}

void FolderHold::Retire() {
  // Pointers from Find and Keep end with the clear below; the descriptor numbers stay usable.
  for (auto& [spelled, held] : held_) retired_.push_back(std::move(held.folder));
  held_.clear();
}

}  // namespace platform
