/*
 * Replays a log of file system changes and works out which folder trees a power cut could leave
 * behind. The tree is held as nodes, where each folder has its current entries, the entries known
 * to be on disk, and the changes still pending between the two. Replay applies one log line at a
 * time and after each one builds trees that keep different parts of what is pending, dropping
 * those already met. Sample thins the resulting states and Rebuild writes one out as real files.
 * File bytes stay outside the model: a state holds only paths into the starting copy and the log's
 * ".d" folder, so both must still exist when Rebuild runs.
 */
#include "tests/e2e/power_cut.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Two hex digits make one byte, so "6162" gives "ab", and "-" stands for an empty name, which
// would otherwise vanish between the log's spaces. An odd last digit is ignored; a pair that does
// not start with a hex digit makes std::stoi throw.
std::string FromHex(const std::string& hex) {
  if (hex == "-") return {};
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A line of the log as a person reads it: its names as text.
std::string Readable(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  const std::string op = words.empty() ? "" : words[0];
  std::string out = op == "M"   ? "made"
                    : op == "R" ? "renamed"
                    : op == "U" ? "removed"
                    : op == "L" ? "linked"
                    : op == "F" ? "synced file"
                                : "synced folder";
  // A word the line does not have adds nothing, so a short line still gets a description.
  auto name = [&](size_t i) { return i < words.size() ? " " + FromHex(words[i]) : std::string(); };
  if (op == "M" || op == "U" || op == "L") out += name(2);
  if (op == "R") out += name(2) + " to" + name(4);
  if (op == "F" || op == "D") out += " " + (words.size() > 1 ? words[1] : std::string());
  return out;
}

}  // namespace

// Whatever is in the tree at the start counts as being on disk already. Sources point into `copy`,
// not `root`, so that emptying and refilling `root` later does not lose the contents.
PowerCutModel::PowerCutModel(const fs::path& root, const fs::path& copy) {
  std::function<int(const fs::path&, const fs::path&)> take = [&](const fs::path& host, const fs::path& copied) {
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) throw std::runtime_error("cannot look at " + host.string());
    const int node = Add(S_ISDIR(st.st_mode), st.st_ino);
    if (!S_ISDIR(st.st_mode)) {
      nodes_[node].source = copied.string();
      nodes_[node].mode = st.st_mode & 07777;
      return node;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(host)) {
      // Symbolic links are left out of the model, so no rebuilt tree has them.
      if (entry.is_symlink()) continue;
      const std::string name = entry.path().filename().string();
      // Nodes are reached by index throughout: the recursive call grows nodes_, which can move its
      // elements and would leave a reference dangling.
      const int child = take(entry.path(), copied / name);
      nodes_[node].entries[name] = child;
    }
    nodes_[node].durableEntries = nodes_[node].entries;
    return node;
  };
  root_ = take(root, copy);
}

int PowerCutModel::Add(bool folder, ino_t inode) {
  Node node;
  node.folder = folder;
  node.inode = inode;
  nodes_.push_back(std::move(node));
  const int id = static_cast<int>(nodes_.size()) - 1;
  // The newest node wins, since a file system may give a removed file's inode number to a new
  // file. Older nodes stay in nodes_, as pending changes and durable entries still refer to them
  // by index.
  byInode_[inode] = id;
  return id;
}

// Gives -1 for an inode the model has not met, which lets Apply pass over changes outside the
// tree.
int PowerCutModel::Known(const std::string& inode) const {
  const auto found = byInode_.find(static_cast<ino_t>(std::stoull(inode)));
  return found == byInode_.end() ? -1 : found->second;
}

// Keeps one rule for every folder: durableEntries with all of pending applied in order equals
// entries. A new operation must therefore change entries and pending together, or a state that
// keeps everything would differ from the real tree.
void PowerCutModel::Apply(const std::string& line) {
  std::istringstream in(line);
  std::string op;
  in >> op;
  if (op == "M") {
    std::string folder, name, inode, type;
    in >> folder >> name >> inode >> type;
    const int f = Known(folder);
    if (f < 0 || !nodes_[f].folder) return;
    name = FromHex(name);
    const ino_t ino = static_cast<ino_t>(std::stoull(inode));
    const auto there = nodes_[f].entries.find(name);
    if (there != nodes_[f].entries.end() && nodes_[there->second].inode == ino) return;  // opened, not made
    const int made = Add(type == "d", ino);
    nodes_[f].entries[name] = made;
    nodes_[f].pending.push_back({name, made});
  } else if (op == "R") {
    std::string from, fromName, to, toName, inode;
    in >> from >> fromName >> to >> toName >> inode;
    const int a = Known(from), b = Known(to);
    fromName = FromHex(fromName);
    toName = FromHex(toName);
    int moved = -1;
    if (a >= 0) {
      const auto found = nodes_[a].entries.find(fromName);
      if (found != nodes_[a].entries.end()) moved = found->second;
      nodes_[a].entries.erase(fromName);
      // A rename is two changes, a removal here and an addition below. Within one folder a prefix
      // can end between them, leaving neither the old name nor the new one, or the new name's
      // earlier file; across two folders the file can show up in both or in neither.
      nodes_[a].pending.push_back({fromName, -1});
    }
    // The source name was not in the model, so the file is looked up by its inode instead.
    if (moved < 0) moved = Known(inode);
    if (b >= 0 && moved >= 0) {
      nodes_[b].entries[toName] = moved;
      nodes_[b].pending.push_back({toName, moved});
    }
  } else if (op == "L") {
    std::string folder, name, inode;
    in >> folder >> name >> inode;
    const int f = Known(folder), n = Known(inode);
    if (f < 0 || !nodes_[f].folder || n < 0) return;
    name = FromHex(name);
    nodes_[f].entries[name] = n;
    nodes_[f].pending.push_back({name, n});
  } else if (op == "U") {
    std::string folder, name;
    in >> folder >> name;
    const int f = Known(folder);
    if (f < 0) return;
    name = FromHex(name);
    nodes_[f].entries.erase(name);
    nodes_[f].pending.push_back({name, -1});
  } else if (op == "F") {
    std::string inode, content, mode;
    in >> inode >> content >> mode;
    const int n = Known(inode);
    if (n < 0 || nodes_[n].folder) return;
    // Contents do not wait in pending: every state built from here on has these bytes, wherever
    // the file's name appears. A file made but never synced keeps an empty source and is rebuilt
    // empty.
    nodes_[n].source = (store_ / content).string();
    nodes_[n].mode = static_cast<mode_t>(std::stoul(mode, nullptr, 8));
  } else if (op == "D") {
    std::string inode;
    in >> inode;
    const int n = Known(inode);
    if (n < 0 || !nodes_[n].folder) return;
    // Only syncing the folder itself makes its names durable; syncing a file in it leaves them
    // pending.
    nodes_[n].durableEntries = nodes_[n].entries;
    nodes_[n].pending.clear();
  }
}

PowerCutModel::State PowerCutModel::Build(const Variant& variant) const {
  State state;
  std::map<int, std::vector<size_t>> names;  // a file's places among the entries
  std::function<void(int, const std::string&, int)> walk = [&](int folder, const std::string& path, int depth) {
    const Node& node = nodes_[folder];
    std::map<std::string, int> entries = node.durableEntries;
    // The variant's own folder keeps its first `prefix` changes; every other folder keeps all or
    // none, by keepAll. With folder -1 no folder is singled out.
    const size_t keep = variant.folder == folder ? variant.prefix : variant.keepAll ? node.pending.size() : 0;
    for (size_t i = 0; i < keep && i < node.pending.size(); ++i) {
      if (node.pending[i].node < 0)
        entries.erase(node.pending[i].name);
      else
        entries[node.pending[i].name] = node.pending[i].node;
    }
    for (const auto& [name, child] : entries) {
      const std::string below = path.empty() ? name : path + "/" + name;
      const Node& c = nodes_[child];
      if (c.folder) {
        // A folder goes in before its contents, so Rebuild has the parent ready for each file.
        state.entries.push_back({below, true, {}, 0755, -1});
        // Partly kept moves can make a folder contain itself. If A moves out of B and B then into
        // A, keeping only A's change puts each inside the other, and the descent would not end
        // without this bound.
        if (depth < 64) walk(child, below, depth + 1);
      } else {
        names[child].push_back(state.entries.size());
        state.entries.push_back({below, false, c.source, c.mode, -1});
      }
    }
  };
  walk(root_, "", 0);
  // Only a file found at more than one place gets a link number, so Rebuild makes one file with
  // several names instead of separate copies.
  for (const auto& [node, places] : names)
    if (places.size() > 1)
      for (const size_t place : places) state.entries[place].link = node;
  return state;
}

void PowerCutModel::CollectStates(const std::string& cut, std::vector<State>& out) {
  // Tries no pending change and all of them, then each folder in turn cut short while the others
  // keep all or none. A folder with 3 pending changes adds 6 variants: prefixes 1 and 2 both ways,
  // all 3 with the others at none, and 0 with the others at all. Mixed prefixes in two folders at
  // once are not tried, which keeps the number linear in the pending changes.
  std::vector<Variant> variants{{false, -1, 0}, {true, -1, 0}};
  for (int f = 0; f < static_cast<int>(nodes_.size()); ++f) {
    const size_t pending = nodes_[f].pending.size();
    for (size_t prefix = 1; prefix < pending; ++prefix)
      for (const bool keepAll : {false, true}) variants.push_back({keepAll, f, prefix});
    if (pending > 0) {
      variants.push_back({false, f, pending});
      variants.push_back({true, f, 0});
    }
  }
  for (const Variant& variant : variants) {
    State state = Build(variant);
    ++seen_;
    std::string key;
    for (const Entry& e : state.entries)
      key += e.path + '\t' + (e.folder ? "/" : e.source) + '\t' + std::to_string(e.mode) + '\t' +
             std::to_string(e.link) + '\n';
    // The set lasts across calls, so a tree is reported only for the first cut that gives it.
    // Whole variants come first in the list, so within one cut a tree reached both ways counts as
    // whole.
    if (!seenStates_.insert(key).second) continue;
    state.cut = cut;
    state.whole = variant.folder < 0;
    out.push_back(std::move(state));
  }
}

std::vector<PowerCutModel::State> PowerCutModel::Replay(const fs::path& log) {
  store_ = log.string() + ".d";
  std::vector<State> states;
  std::ifstream in(log);
  std::string program = "before the run";
  // Covers a cut before the first change, when the tree is still as the constructor found it.
  CollectStates("before the run", states);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    ++lines_;
    if (line[0] == 'P') {
      // A "P" line changes no files; its last word names the program in the descriptions of the
      // cuts that follow.
      program = line.substr(line.rfind(' ') + 1);
      continue;
    }
    Apply(line);
    CollectStates("line " + std::to_string(lines_) + " (" + program + ": " + Readable(line) + ")", states);
  }
  return states;
}

std::vector<PowerCutModel::State> PowerCutModel::Sample(std::vector<State> states, size_t most) {
  if (states.size() <= most) return states;
  // Picks evenly and includes both ends: 4 out of 10 gives positions 0, 3, 6 and 9. As there are
  // more items than picks here, no position repeats, so each state is moved out just once below. A
  // count of 1 takes the first and avoids dividing by zero.
  auto spread = [](const std::vector<size_t>& from, size_t count, std::vector<size_t>& into) {
    if (count == 0 || from.empty()) return;
    if (from.size() <= count) {
      into.insert(into.end(), from.begin(), from.end());
      return;
    }
    for (size_t i = 0; i < count; ++i) into.push_back(from[count == 1 ? 0 : i * (from.size() - 1) / (count - 1)]);
  };
  std::vector<size_t> whole, parts, taken;
  for (size_t i = 0; i < states.size(); ++i) (states[i].whole ? whole : parts).push_back(i);
  // Whole states have first claim on the room, and partial ones share what is left, possibly
  // nothing.
  spread(whole, most, taken);
  spread(parts, most - taken.size(), taken);
  // Puts the chosen states back in the order of the log.
  std::sort(taken.begin(), taken.end());
  std::vector<State> out;
  for (const size_t i : taken) out.push_back(std::move(states[i]));
  return out;
}

void PowerCutModel::Rebuild(const State& state, const fs::path& root) {
  // Empties the folder but keeps the folder itself.
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
  std::map<int, fs::path> linked;
  for (const Entry& e : state.entries) {
    const fs::path host = root / e.path;
    if (e.folder) {
      fs::create_directories(host);
      continue;
    }
    if (e.link >= 0) {
      // The first place of a linked file is written in full; later ones become hard links to it
      // and share its mode.
      if (const auto first = linked.find(e.link); first != linked.end()) {
        fs::create_hard_link(first->second, host);
        continue;
      }
      linked[e.link] = host;
    }
    if (e.source.empty())
      std::ofstream(host, std::ios::binary).flush();
    else
      fs::copy_file(e.source, host);
    fs::permissions(host, static_cast<fs::perms>(e.mode));
  }
}
