// What a power cut can leave of a device, rebuilt from the power-cut log that the
// device layer of the crash-seam builds writes (platform/crash_seam.h).
//
// The model: a file's data is on the disk as it was at its last sync (a file never
// synced is empty), and a folder's entries as they were at its last sync, followed by
// any first part of the changes made to it since, in their order; the folders do not
// keep their changes in order with each other. So a rename between two folders may
// show at neither end, at one, or at both (then the file has two names).
//
// The states a cut after each line of the log could leave are too many to rebuild
// them all (every folder a prefix of its own): for each cut the model takes every
// folder with its unsynced changes all lost and all kept, and then each folder alone
// at each of its prefixes while the others are all lost or all kept. Those that hold
// the same files are one state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class PowerCutModel {
 public:
  // One entry of a rebuilt device, by its path below the root ('/' separators).
  struct Entry {
    std::string path;
    bool folder = false;
    std::string source;  // host file with the bytes; empty: an empty file
    mode_t mode = 0644;
    int link = -1;  // >= 0: the file has several names, all of this number
  };
  struct State {
    std::string cut;  // which line of the log it follows, and of which program
    std::vector<Entry> entries;
    // Every folder's unsynced changes all lost or all kept: the states a test takes
    // first when it cannot take them all.
    bool whole = false;
  };

  // The device as it is now, all of it on the disk. Its files' bytes are read from
  // `copy`, a copy of the root made now (the device itself will change).
  PowerCutModel(const std::filesystem::path& root, const std::filesystem::path& copy);

  // Replays the log; the distinct states that a cut after each of its lines could
  // leave, in the order of the cuts, those found before (by an earlier log) left out.
  // A line that names a folder the model does not know (outside the device) is skipped.
  std::vector<State> Replay(const std::filesystem::path& log);
  long lines() const { return lines_; }
  long statesSeen() const { return seen_; }

  // At most `most` of the states, in their order: every whole one first (evenly
  // spread, when there are more), the rest evenly spread over the cuts.
  static std::vector<State> Sample(std::vector<State> states, size_t most);

  // Puts a state in place of everything under `root`.
  static void Rebuild(const State& state, const std::filesystem::path& root);

 private:
  struct Change {
    std::string name;
    int node;  // -1: removed
  };
  struct Node {
    bool folder = false;
    ino_t inode = 0;
    std::string source;
    mode_t mode = 0644;
    std::map<std::string, int> entries;         // as the programs see them
    std::map<std::string, int> durableEntries;  // as at the last sync
    std::vector<Change> pending;                // since the last sync, in order
  };
  // Which prefix of its unsynced changes each folder keeps.
  struct Variant {
    bool keepAll = false;
    int folder = -1;
    size_t prefix = 0;
  };

  int Add(bool folder, ino_t inode);
  int Known(const std::string& inode) const;
  void Apply(const std::string& line);
  void CollectStates(const std::string& cut, std::vector<State>& out);
  State Build(const Variant& variant) const;

  std::vector<Node> nodes_;
  std::unordered_map<ino_t, int> byInode_;
  int root_ = -1;
  std::filesystem::path store_;  // FILE.d of the log being replayed
  std::set<std::string> seenStates_;
  long lines_ = 0;
  long seen_ = 0;
};
