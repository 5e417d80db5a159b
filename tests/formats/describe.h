// Records as one line of text each, so that tests compare whole parses at a glance.
#pragma once

#include <string>

#include "platform/text.h"
#include "updater/formats/manifest.h"

// Show narrows text, Describe joins a record's folder, name and version with bars, and the
// ManifestContent overload builds on both. Its output is ordered by list, not by the place of a
// line in the manifest: bin, cfg, usr, cvr and groups come first, then the version and the flags.
inline std::string Show(const std::u16string& text) { return platform::Narrow(text); }

inline std::string Describe(const CFileRecord& r) {
  return Show(r.m_strDir) + "|" + Show(r.m_strName) + "|" + Show(r.m_strVersion);
}

inline std::string DescribeDeps(const CFileList& deps) {
  std::string out;
  for (const CFileRecord& dep : deps) out += " " + Describe(dep);
  return out;
}

inline std::string Describe(const formats::ManifestContent& m) {
  std::string out;
  for (const CFileRecord& r : m.bin) out += "bin " + Describe(r) + "\n";
  for (const CDepFileRecord& r : m.cfg) out += "cfg " + Describe(r.m_file) + DescribeDeps(r.m_deps) + "\n";
  for (const CDepFileRecord& r : m.usr) out += "usr " + Describe(r.m_file) + DescribeDeps(r.m_deps) + "\n";
  for (const CCvrFileRecord& r : m.cvr)
    out += "cvr " + Describe(r.m_file) + " server=" + Show(r.m_strServerFile) + DescribeDeps(r.m_deps) + "\n";
  for (const CUpdateGroup& g : m.groups)
    out += "group " + std::to_string(g.m_nKind) + " " + Show(g.m_strLabel) + (g.m_bSelected ? " selected" : "") +
           " total=" + std::to_string(g.m_nTotalSize) + "\n";
  // The brackets tell an empty version, "ver []", from no version at all, and they make blanks
  // visible, as in "ver [ 1.2]".
  if (m.serverVersion) out += "ver [" + Show(*m.serverVersion) + "]\n";
  if (m.postResetCopy) out += "postresetcopy\n";
  if (m.webPage) out += "webpage\n";
  return out;
}
