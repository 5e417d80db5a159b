#include "updater/formats/manifest.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <span>

#include "platform/text.h"
#include "updater/formats/publication_stamp.h"
#include "updater/formats/reserved_names.h"
#include "updater/formats/text_lines.h"

namespace formats {

namespace {

constexpr std::string_view kReleaseSignatureLine = "<release-signature>";

// By FileKind: the group tag, the name a publisher's layout gives the group, the entry tag.
constexpr std::string_view kGroupTags[] = {"group_bin", "group_db", "group_user", "group_int"};
constexpr std::string_view kGroupNames[] = {"bin", "db", "user", "int"};
constexpr std::string_view kEntryTags[] = {"bin", "cfg", "usr", "cvr"};

std::optional<FileKind> KindIn(std::span<const std::string_view> tags, std::string_view tag) {
  for (size_t kind = 0; kind < tags.size(); ++kind)
    if (tags[kind] == tag) return static_cast<FileKind>(kind);
  return std::nullopt;
}

// platform::AsciiLower, here where a loop over every byte of the manifest can inline it.
inline char LowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// A line's text as the records hold it: each byte its own unit, lower-cased where asked.
std::u16string Wide(std::string_view text, bool lower) { return lower ? WidenLowered(text) : platform::Widen(text); }
std::u16string Lowered(std::string_view text) { return WidenLowered(text); }

// The dependency pairs (name, version) in the tokens that start at `from`.
void ReadDependencies(std::string_view line, size_t from, CFileList& deps) {
  std::string_view pending;
  bool havePending = false;
  size_t pos = FindNonBlank(line, from);
  while (pos < line.size()) {
    const size_t end = FindBlank(line, pos);
    const std::string_view token = line.substr(pos, end - pos);
    if (!havePending) {
      pending = token;
      havePending = true;
    } else {
      auto dep = std::make_unique<CFileRecord>();
      dep->m_strName = Lowered(pending);
      dep->m_strVersion = Lowered(token.substr(0, 4));
      deps.AddTail(std::move(dep));
      havePending = false;
    }
    pos = FindNonBlank(line, end);
  }
}

// The names that "bin", "cfg" and "usr" lines claimed, each the name of a record kept:
// open addressing in one array, so that a manifest of many lines costs one allocation
// here rather than one a name.
class ClaimedNames {
 public:
  // Room for `names` without growing.
  void Reserve(size_t names) {
    size_t slots = 64;
    while (slots < names * 2) slots *= 2;
    if (slots > slots_.size()) Rehash(slots);
  }
  // False when the name was claimed before.
  bool Insert(const std::u16string& name) {
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = Hash(name) & mask;; i = (i + 1) & mask) {
      const std::u16string*& slot = slots_[i];
      if (slot == nullptr) {
        slot = &name;
        ++count_;
        return true;
      }
      if (*slot == name) return false;
    }
  }

 private:
  static size_t Hash(const std::u16string& name) { return std::hash<std::u16string_view>()(name); }
  void Grow() { Rehash(std::max<size_t>(64, slots_.size() * 2)); }
  void Rehash(size_t slots) {
    std::vector<const std::u16string*> old = std::move(slots_);
    slots_.assign(slots, nullptr);
    const size_t mask = slots_.size() - 1;
    for (const std::u16string* name : old) {
      if (name == nullptr) continue;
      size_t i = Hash(*name) & mask;
      while (slots_[i] != nullptr) i = (i + 1) & mask;
      slots_[i] = name;
    }
  }
  std::vector<const std::u16string*> slots_;  // each the name of a record kept
  size_t count_ = 0;
};

// How many lines may be digest lines and entries that claim a name: their lists are then
// made once at their size, in place of growing through copies of themselves. Lines as
// ForEachCrLine cuts them.
struct LineCounts {
  size_t digests = 0;
  size_t claims = 0;
};
LineCounts CountLines(std::string_view bytes) {
  auto tagged = [](std::string_view line, std::string_view tag) {
    if (line.size() < tag.size()) return false;
    for (size_t i = 0; i < tag.size(); ++i)
      if (LowerByte(line[i]) != tag[i]) return false;
    return true;
  };
  LineCounts counts;
  size_t start = 0;
  while (start < bytes.size()) {
    const void* cr = std::memchr(bytes.data() + start, '\r', bytes.size() - start);
    const size_t end = cr == nullptr ? bytes.size() : static_cast<size_t>(static_cast<const char*>(cr) - bytes.data());
    const std::string_view line = NormalisedLine(bytes.substr(start, end - start));
    if (tagged(line, "<sha256>")) ++counts.digests;
    if (tagged(line, "<bin>") || tagged(line, "<cfg>") || tagged(line, "<usr>")) ++counts.claims;
    start = end + 2;
  }
  return counts;
}

class ManifestReader {
 public:
  ManifestReader(ManifestContent& out, size_t claims) : out_(out) { claimed_.Reserve(claims); }

  // False when the parse must stop (a web page). The line is read in place: only what
  // becomes a record is copied, lower-cased where the record keeps it so.
  bool HandleLine(std::string_view line) {
    line = NormalisedLine(line);
    if (line.empty() || line[0] != '<') return true;
    if (line.size() > 1 && line[1] == '!') return StopAsWebPage();
    const size_t close = line.find('>');
    const size_t g = close == std::string_view::npos ? line.size() : close;
    const std::string_view rawTag = line.substr(1, g - 1);
    tag_.assign(rawTag);
    for (char& c : tag_) c = LowerByte(c);
    const std::string& tag = tag_;
    const std::string_view rest = g < line.size() ? line.substr(g + 1) : std::string_view();

    if (tag == "label") AddGroup(rest);
    if (tag == "sha256") ReadDigest(rest);
    if (tag == "patch") ReadPatch(rest);
    if (tag == "serial") out_.serials.push_back(Wide(rest, false));
    if (tag == "expires") out_.expiries.push_back(Wide(rest, false));
    if (tag == "product") out_.products.push_back(Wide(rest, false));
    if (tag == "by-hash") ReadImmutableFolder(rest);
    // Every rollout tag begins so; the rest of the line is kept as written.
    if (tag.starts_with("rollout")) TakeRolloutLine(platform::Widen(tag), Wide(rest, false), out_.rollout);
    if (tag == "html") return StopAsWebPage();
    if (const std::optional<FileKind> kind = KindIn(kEntryTags, tag)) ReadEntry(*kind, line, g);
    if (tag == "ver") out_.serverVersion = Lowered(line.substr(std::min(g + 1, line.size()), 4));
    if (tag.starts_with("group")) groupTag_ = tag;
    if (tag == "postresetcopy") out_.postResetCopy = true;
    return true;
  }

 private:
  bool StopAsWebPage() {
    out_.webPage = true;
    return false;
  }

  static bool IsNumber(std::string_view text) {
    if (text.empty() || text.size() > 18) return false;
    for (char c : text)
      if (c < '0' || c > '9') return false;
    return true;
  }

  // Exactly N blank-separated fields, single blanks or several; false for any other shape.
  template <size_t N>
  static bool SplitFields(std::string_view rest, std::string_view (&fields)[N]) {
    size_t pos = FindNonBlank(rest, 0);
    for (std::string_view& field : fields) {
      if (pos >= rest.size()) return false;
      const size_t end = FindBlank(rest, pos);
      field = rest.substr(pos, end - pos);
      pos = FindNonBlank(rest, end);
    }
    return pos >= rest.size();
  }

  static std::optional<std::int64_t> Number(std::string_view text) {
    if (!IsNumber(text)) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
  }

  // 64 hex digits, lower-cased; nothing for any other text.
  static std::optional<std::string> Sha256Hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    std::string hex(64, '\0');
    for (size_t i = 0; i < 64; ++i) {
      const char lower = LowerByte(text[i]);
      if (!((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f'))) return std::nullopt;
      hex[i] = lower;
    }
    return hex;
  }

  // "SERVERFILE SIZE HEX"; a line of any other shape is dropped.
  void ReadDigest(std::string_view rest) {
    std::string_view fields[3];
    if (!SplitFields(rest, fields)) return;
    const std::optional<std::int64_t> size = Number(fields[1]);
    const std::optional<Sha256Digest> sha256 = Sha256Digest::FromHex(fields[2]);
    if (!size || !sha256) return;
    std::string serverFile(fields[0]);
    for (char& c : serverFile) c = LowerByte(c);
    out_.digests.push_back({std::move(serverFile), *size, *sha256});
  }

  // "SERVERFILE FROM-HEX PATCHFILE SIZE HEX"; a line of any other shape is dropped. The
  // patch's name must be a plain one: a client asks the product's folder for it.
  void ReadPatch(std::string_view rest) {
    std::string_view fields[5];
    if (!SplitFields(rest, fields) || !IsPlainFileName(fields[2])) return;
    std::optional<std::string> from = Sha256Hex(fields[1]);
    const std::optional<std::int64_t> size = Number(fields[3]);
    std::optional<std::string> sha256 = Sha256Hex(fields[4]);
    if (!from || !size || !sha256) return;
    out_.patches.push_back({Lowered(fields[0]), std::move(*from), Lowered(fields[2]), *size, std::move(*sha256)});
  }

  // Only the one folder the publisher writes: a manifest names no other place to ask.
  void ReadImmutableFolder(std::string_view rest) {
    const std::u16string folder = std::u16string(kImmutableFolderName) + u"/";
    if (Lowered(rest) == folder) out_.immutableNames = true;
  }

  void AddGroup(std::string_view label) {
    for (int kind = kindBin; kind <= kindCvr; ++kind) {
      if (groupTag_ != kGroupTags[kind]) continue;
      auto group = std::make_unique<CUpdateGroup>();
      group->m_strLabel = Wide(label, false);
      group->m_bSelected = 1;
      group->m_nTotalSize = 0;
      group->m_nKind = kind;
      out_.groups.AddTail(std::move(group));
    }
  }

  void ReadEntry(int kind, std::string_view line, size_t g) {
    if (g >= line.size()) return;
    const size_t e = FindBlank(line, g + 1);
    if (e == line.size()) return;  // a path without a version after it: not an entry
    const std::string_view path = line.substr(g + 1, e - g - 1);
    const size_t slash = path.rfind('\\');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!IsPlainFileName(name)) return;
    // A line break in a folder would split its record in the list of staged files.
    for (char c : dir)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return;

    size_t v = FindNonBlank(line, e);
    if (v == line.size()) v = kind == kindBin ? line.size() : e;
    CFileRecord file;
    file.m_strDir = Lowered(dir);
    file.m_strName = Lowered(name);
    file.m_strVersion = Lowered(line.substr(v, 4));

    if (kind == kindBin) {
      auto record = std::make_unique<CFileRecord>(std::move(file));
      if (!Claim(record->m_strName)) return;
      out_.bin.AddTail(std::move(record));
      return;
    }
    const size_t t = FindBlank(line, v);
    if (kind == kindCvr) {
      size_t s = FindNonBlank(line, t);
      if (s == line.size()) s = v;
      const size_t u = FindBlank(line, s);
      auto record = std::make_unique<CCvrFileRecord>();
      record->m_file = std::move(file);
      record->m_strServerFile = Lowered(line.substr(s, u - s));
      ReadDependencies(line, u, record->m_deps);
      out_.cvr.AddTail(std::move(record));
      return;
    }
    auto record = std::make_unique<CDepFileRecord>();
    record->m_file = std::move(file);
    if (!Claim(record->m_file.m_strName)) return;
    ReadDependencies(line, t, record->m_deps);
    (kind == kindCfg ? out_.cfg : out_.usr).AddTail(std::move(record));
  }

  // The first "bin", "cfg" or "usr" line that names a file wins. The names are those
  // of the records kept, which stay where they are: a manifest of many lines holds
  // each name once.
  bool Claim(const std::u16string& name) { return claimed_.Insert(name); }

  ManifestContent& out_;
  std::string tag_;
  std::string groupTag_;
  ClaimedNames claimed_;
};

// The value of each byte as a hex digit of either case, or 16 for any other byte.
constexpr std::array<std::uint8_t, 256> kHexValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(16);
  for (int c = 0; c < 10; ++c) values[static_cast<size_t>('0' + c)] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    values[static_cast<size_t>('a' + c)] = static_cast<std::uint8_t>(10 + c);
    values[static_cast<size_t>('A' + c)] = static_cast<std::uint8_t>(10 + c);
  }
  return values;
}();
std::uint8_t HexValue(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<Sha256Digest> Sha256Digest::FromHex(std::string_view hex) {
  Sha256Digest digest;
  if (hex.size() != 2 * digest.bytes.size()) return std::nullopt;
  for (size_t i = 0; i < digest.bytes.size(); ++i) {
    const std::uint8_t high = HexValue(hex[2 * i]), low = HexValue(hex[2 * i + 1]);
    if (high > 15 || low > 15) return std::nullopt;
    digest.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return digest;
}

std::string Sha256Digest::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * bytes.size(), '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return hex;
}

bool AnnouncesReleaseSignature(std::string_view bytes) {
  for (size_t at = bytes.find(kReleaseSignatureLine); at != std::string_view::npos;
       at = bytes.find(kReleaseSignatureLine, at + 1))
    if (at == 0 || bytes[at - 1] == '\n') return true;
  return false;
}

ManifestContent ParseManifestText(std::string_view bytes) {
  ManifestContent content;
  const LineCounts counts = CountLines(bytes);
  content.digests.reserve(counts.digests);
  ManifestReader reader(content, counts.claims);
  ForEachCrLine(bytes, [&](std::string_view line) { return reader.HandleLine(line); });
  return content;
}

std::string FormatManifestText(const ManifestDraft& manifest) {
  std::string out = "<ver>" + manifest.clientVersion + "\r\n";
  if (manifest.postResetCopy) out += "<postresetcopy>\r\n";
  for (const ManifestGroupLine& group : manifest.groups)
    out += "<" + std::string(kGroupTags[group.kind]) + ">\r\n<label>" + group.label + "\r\n";
  for (const ManifestEntryLine& entry : manifest.entries) {
    out += "<" + std::string(kEntryTags[entry.kind]) + ">" + entry.path + " " + entry.version;
    if (!entry.serverFile.empty()) out += " " + entry.serverFile;
    for (const auto& [name, version] : entry.needs) out += " " + name + " " + version;
    out += "\r\n";
  }
  for (const FileDigest& digest : manifest.digests)
    out += "<sha256>" + digest.serverFile + " " + std::to_string(digest.size) + " " +
           digest.sha256.Hex() + "\r\n";
  for (const FilePatch& patch : manifest.patches)
    out += "<patch>" + platform::Narrow(patch.serverFile) + " " + patch.fromSha256 + " " +
           platform::Narrow(patch.patchFile) + " " + std::to_string(patch.size) + " " + patch.sha256 + "\r\n";
  if (manifest.immutableNames) out += "<by-hash>" + platform::Narrow(kImmutableFolderName) + "/\r\n";
  if (manifest.releaseSigned) out += std::string(kReleaseSignatureLine) + platform::Narrow(kReleaseSignatureName) + "\r\n";
  // The publisher's options give only a rollout that formats (tools/rollout.cpp).
  if (const platform::Result<std::string> rollout = FormatRolloutLines(manifest.rollout); rollout.ok()) out += *rollout;
  out += "<serial>" + std::to_string(manifest.serial) + "\r\n";
  // Inside the signed bytes, so that a signature cannot be carried over to another
  // product's folder.
  out += "<product>" + manifest.product + "\r\n";
  if (manifest.expires) out += "<expires>" + UtcTimestamp(*manifest.expires) + "\r\n";
  return out;
}

std::u16string ImmutableName(std::string_view sha256) {
  return std::u16string(kImmutableFolderName) + u"/" + platform::Widen(sha256);
}

std::optional<FileKind> GroupKindNamed(std::string_view name) {
  for (size_t kind = 0; kind < std::size(kGroupNames); ++kind)
    if (kGroupNames[kind] == name) return static_cast<FileKind>(kind);
  return std::nullopt;
}

std::optional<FileKind> EntryKindNamed(std::string_view tag) { return KindIn(kEntryTags, tag); }

}  // namespace formats
