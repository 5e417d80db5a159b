// Puts many files in place with one round of syncs. Each new content is made ready
// first: synced under a name of its own (the staged file itself when it can be moved,
// else a copy beside its target). Commit then renames it over its target, and
// SyncFolders syncs every folder that received one, once. Until its rename a target
// keeps its old content; after it, the new one, whole: a run killed at any point
// leaves each target old or new.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/device.h"

namespace platform {

class ReplacementBatch {
 public:
  explicit ReplacementBatch(const Device& device) : device_(device) {}
  ReplacementBatch(const ReplacementBatch&) = delete;
  ReplacementBatch& operator=(const ReplacementBatch&) = delete;
  // Syncs the folders of what was committed, removes the copies never committed.
  ~ReplacementBatch();

  // Makes `from` ready to replace `to`, with the mode CopyFileReplacing gives. With
  // `move` the file itself takes the target's place at Commit when both lie on one
  // file system; otherwise (or across file systems) a copy does, and `from` stays.
  // The target's folder must exist. The index to commit it by.
  Result<size_t> Add(std::u16string_view from, std::u16string_view to, bool move);
  // Whether the file added under this index leaves its place at Commit.
  bool Moves(size_t index) const { return entries_.at(index).moved; }
  // The device path of the target added under this index, as Add was given it.
  std::u16string Target(size_t index) const;
  // Renames the prepared file over its target; on failure a copy is removed.
  Status Commit(size_t index);
  // Removes a copy that will not be committed; a moved file stays where it is.
  void Discard(size_t index);
  // Syncs every folder that received a file; the first that failed, after trying all:
  // the files committed are in place, but perhaps not on the disk.
  [[nodiscard]] Status SyncFolders();

 private:
  // A device path held as the index of its folder (the text before its leaf, the
  // separator included, kept once for every path in it) and its leaf's place in
  // leaves_: a batch holds many files in a few folders.
  struct Path {
    uint32_t folder = 0;
    uint32_t leaf = 0;
    uint32_t leafSize = 0;
  };
  // Device paths, reached again at Commit: a batch may hold more files than a
  // program may hold descriptors.
  struct Entry {
    Path source;  // the synced file that Commit renames
    Path target;
    bool moved = false;  // the source is the added file itself, not a copy
    bool open = true;    // neither committed nor discarded
  };

  Path Hold(std::u16string_view path);
  // The same folder as `in`, another leaf (the one of `in` when they are the same).
  Path HoldBeside(const Path& in, std::u16string_view leaf);
  std::u16string Spelled(const Path& path) const;

  // A copy of the open source beside the target (reached), the folder's names kept:
  // the copy's device path.
  Result<std::u16string> CopyNoted(int in, std::u16string_view to, mode_t mode);

  const Device& device_;
  std::vector<Entry> entries_;
  std::vector<std::u16string> folders_;
  std::unordered_map<std::u16string, uint32_t> folderIndex_;
  std::u16string leaves_;  // every leaf, one after another
  std::set<std::u16string> foldersToSync_;
};

}  // namespace platform
