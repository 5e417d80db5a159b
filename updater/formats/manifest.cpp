#include "updater/formats/manifest.h"

#include <memory>
#include <span>
#include <unordered_set>

#include "platform/text.h"
#include "updater/formats/publication_stamp.h"
#include "updater/formats/text_lines.h"

namespace formats {

namespace {

// By FileKind: the group tag, the name a publisher's layout gives the group, the entry tag.
constexpr std::u16string_view kGroupTags[] = {u"group_bin", u"group_db", u"group_user", u"group_int"};
constexpr std::string_view kGroupNames[] = {"bin", "db", "user", "int"};
constexpr std::u16string_view kEntryTags[] = {u"bin", u"cfg", u"usr", u"cvr"};

std::optional<FileKind> KindIn(std::span<const std::u16string_view> tags, std::u16string_view tag) {
  for (size_t kind = 0; kind < tags.size(); ++kind)
    if (tags[kind] == tag) return static_cast<FileKind>(kind);
  return std::nullopt;
}

// The dependency pairs (name, version) in the tokens that start at `from`.
void ReadDependencies(std::u16string_view line, size_t from, CFileList& deps) {
  std::u16string_view pending;
  bool havePending = false;
  size_t pos = FindNonBlank(line, from);
  while (pos < line.size()) {
    const size_t end = FindBlank(line, pos);
    const std::u16string_view token = line.substr(pos, end - pos);
    if (!havePending) {
      pending = token;
      havePending = true;
    } else {
      auto dep = std::make_unique<CFileRecord>();
      dep->m_strName = pending;
      dep->m_strVersion = token.substr(0, 4);
      deps.AddTail(std::move(dep));
      havePending = false;
    }
    pos = FindNonBlank(line, end);
  }
}

class ManifestReader {
 public:
  explicit ManifestReader(ManifestContent& out) : out_(out) {}

  // False when the parse must stop (a web page).
  bool HandleLine(std::string_view raw) {
    // One line's room and one tag's, used again for every line.
    std::u16string& line = line_;
    NormaliseLineInto(raw, line);
    if (line.empty() || line[0] != u'<') return true;
    if (line.size() > 1 && line[1] == u'!') return StopAsWebPage();
    const size_t close = line.find(u'>');
    const size_t g = close == std::u16string::npos ? line.size() : close;
    tag_.assign(std::u16string_view(line).substr(1, g - 1));
    platform::AsciiLowerInPlace(tag_);
    const std::u16string& tag = tag_;
    const std::u16string_view rest = g < line.size() ? std::u16string_view(line).substr(g + 1) : std::u16string_view();

    if (tag == u"label") AddGroup(rest);
    if (tag == u"sha256") ReadDigest(rest);
    if (tag == u"patch") ReadPatch(rest);
    if (tag == u"serial") out_.serials.emplace_back(rest);
    if (tag == u"expires") out_.expiries.emplace_back(rest);
    if (tag == u"product") out_.products.emplace_back(rest);
    TakeRolloutLine(tag, rest, out_.rollout);
    platform::AsciiLowerInPlace(line);
    if (tag == u"html") return StopAsWebPage();
    if (const std::optional<FileKind> kind = KindIn(kEntryTags, tag)) ReadEntry(*kind, line, g);
    if (tag == u"ver") out_.serverVersion = std::u16string(std::u16string_view(line).substr(std::min(g + 1, line.size()), 4));
    if (tag.starts_with(u"group")) groupTag_ = tag;
    if (tag == u"postresetcopy") out_.postResetCopy = true;
    return true;
  }

 private:
  bool StopAsWebPage() {
    out_.webPage = true;
    return false;
  }

  static bool IsNumber(std::u16string_view text) {
    if (text.empty() || text.size() > 18) return false;
    for (char16_t c : text)
      if (c < u'0' || c > u'9') return false;
    return true;
  }

  // Exactly N blank-separated fields, single blanks or several; false for any other shape.
  template <size_t N>
  static bool SplitFields(std::u16string_view rest, std::u16string_view (&fields)[N]) {
    size_t pos = FindNonBlank(rest, 0);
    for (std::u16string_view& field : fields) {
      if (pos >= rest.size()) return false;
      const size_t end = FindBlank(rest, pos);
      field = rest.substr(pos, end - pos);
      pos = FindNonBlank(rest, end);
    }
    return pos >= rest.size();
  }

  static std::optional<std::int64_t> Number(std::u16string_view text) {
    if (!IsNumber(text)) return std::nullopt;
    std::int64_t value = 0;
    for (char16_t c : text) value = value * 10 + (c - u'0');
    return value;
  }

  // 64 hex digits, lower-cased; nothing for any other text.
  static std::optional<std::string> Sha256Hex(std::u16string_view text) {
    if (text.size() != 64) return std::nullopt;
    std::string hex;
    hex.reserve(64);
    for (char16_t c : text) {
      const char16_t lower = platform::AsciiLower(c);
      if (!((lower >= u'0' && lower <= u'9') || (lower >= u'a' && lower <= u'f'))) return std::nullopt;
      hex += static_cast<char>(lower);
    }
    return hex;
  }

  // "SERVERFILE SIZE HEX"; a line of any other shape is dropped.
  void ReadDigest(std::u16string_view rest) {
    std::u16string_view fields[3];
    if (!SplitFields(rest, fields)) return;
    const std::optional<std::int64_t> size = Number(fields[1]);
    std::optional<std::string> sha256 = Sha256Hex(fields[2]);
    if (!size || !sha256) return;
    out_.digests.push_back({platform::AsciiLowered(fields[0]), *size, std::move(*sha256)});
  }

  // "SERVERFILE FROM-HEX PATCHFILE SIZE HEX"; a line of any other shape is dropped. The
  // patch's name must be a plain one: a client asks the product's folder for it.
  void ReadPatch(std::u16string_view rest) {
    std::u16string_view fields[5];
    if (!SplitFields(rest, fields) || !IsPlainFileName(fields[2])) return;
    std::optional<std::string> from = Sha256Hex(fields[1]);
    const std::optional<std::int64_t> size = Number(fields[3]);
    std::optional<std::string> sha256 = Sha256Hex(fields[4]);
    if (!from || !size || !sha256) return;
    out_.patches.push_back({platform::AsciiLowered(fields[0]), std::move(*from), platform::AsciiLowered(fields[2]),
                            *size, std::move(*sha256)});
  }

  void AddGroup(std::u16string_view label) {
    for (int kind = kindBin; kind <= kindCvr; ++kind) {
      if (groupTag_ != kGroupTags[kind]) continue;
      auto group = std::make_unique<CUpdateGroup>();
      group->m_strLabel = label;
      group->m_bSelected = 1;
      group->m_nTotalSize = 0;
      group->m_nKind = kind;
      out_.groups.AddTail(std::move(group));
    }
  }

  void ReadEntry(int kind, std::u16string_view line, size_t g) {
    if (g >= line.size()) return;
    const size_t e = FindBlank(line, g + 1);
    if (e == line.size()) return;  // a path without a version after it: not an entry
    CFileRecord file;
    SplitPath(line.substr(g + 1, e - g - 1), file);
    if (!IsPlainFileName(file.m_strName)) return;
    // A line break in a folder would split its record in the list of staged files.
    for (char16_t c : file.m_strDir)
      if (c < 0x20 || c == 0x7F) return;

    size_t v = FindNonBlank(line, e);
    if (v == line.size()) v = kind == kindBin ? line.size() : e;
    file.m_strVersion = line.substr(v, 4);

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
      record->m_strServerFile = line.substr(s, u - s);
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
  bool Claim(const std::u16string& name) { return listedNames_.insert(name).second; }

  ManifestContent& out_;
  std::u16string line_;
  std::u16string tag_;
  std::u16string groupTag_;
  std::unordered_set<std::u16string_view> listedNames_;
};

}  // namespace

ManifestContent ParseManifestText(std::string_view bytes) {
  ManifestContent content;
  ManifestReader reader(content);
  ForEachCrLine(bytes, [&](std::string_view line) { return reader.HandleLine(line); });
  return content;
}

std::string FormatManifestText(const ManifestDraft& manifest) {
  std::string out = "<ver>" + manifest.clientVersion + "\r\n";
  if (manifest.postResetCopy) out += "<postresetcopy>\r\n";
  for (const ManifestGroupLine& group : manifest.groups)
    out += "<" + platform::Narrow(kGroupTags[group.kind]) + ">\r\n<label>" + group.label + "\r\n";
  for (const ManifestEntryLine& entry : manifest.entries) {
    out += "<" + platform::Narrow(kEntryTags[entry.kind]) + ">" + entry.path + " " + entry.version;
    if (!entry.serverFile.empty()) out += " " + entry.serverFile;
    for (const auto& [name, version] : entry.needs) out += " " + name + " " + version;
    out += "\r\n";
  }
  for (const FileDigest& digest : manifest.digests)
    out += "<sha256>" + platform::Narrow(digest.serverFile) + " " + std::to_string(digest.size) + " " + digest.sha256 +
           "\r\n";
  for (const FilePatch& patch : manifest.patches)
    out += "<patch>" + platform::Narrow(patch.serverFile) + " " + patch.fromSha256 + " " +
           platform::Narrow(patch.patchFile) + " " + std::to_string(patch.size) + " " + patch.sha256 + "\r\n";
  // The publisher's options give only a rollout that formats (tools/rollout.cpp).
  if (const platform::Result<std::string> rollout = FormatRolloutLines(manifest.rollout); rollout.ok()) out += *rollout;
  out += "<serial>" + std::to_string(manifest.serial) + "\r\n";
  // Inside the signed bytes, so that a signature cannot be carried over to another
  // product's folder.
  out += "<product>" + manifest.product + "\r\n";
  if (manifest.expires) out += "<expires>" + UtcTimestamp(*manifest.expires) + "\r\n";
  return out;
}

std::optional<FileKind> GroupKindNamed(std::string_view name) {
  for (size_t kind = 0; kind < std::size(kGroupNames); ++kind)
    if (kGroupNames[kind] == name) return static_cast<FileKind>(kind);
  return std::nullopt;
}

std::optional<FileKind> EntryKindNamed(std::string_view tag) { return KindIn(kEntryTags, platform::Widen(tag)); }

}  // namespace formats
