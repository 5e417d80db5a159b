// The catalogue records: what the server offers (manifest entries), what the device
// has (installed entries), what is to be updated (items) and how it is shown (groups).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "updater/formats/record_list.h"

namespace formats {
enum FileKind { kindBin = 0, kindCfg = 1, kindUsr = 2, kindCvr = 3 };
}  // namespace formats

// One file: a "bin" manifest entry, an installed entry or a dependency.
class CFileRecord {
 public:
  virtual ~CFileRecord() = default;

  std::u16string m_strDir;      // empty, or ends with a backslash
  std::u16string m_strName;
  std::u16string m_strVersion;
};

// A "cfg" or "usr" manifest entry with the files it needs.
class CDepFileRecord {
 public:
  virtual ~CDepFileRecord() = default;

  CFileRecord m_file;
  CRecordList<CFileRecord> m_deps;  // name and minimum version of each needed file
};

// A "cvr" manifest entry: its size is asked for under another server file's name.
class CCvrFileRecord {
 public:
  virtual ~CCvrFileRecord() = default;

  CFileRecord m_file;
  std::u16string m_strServerFile;
  CRecordList<CFileRecord> m_deps;
};

class CUpdateItem;

// One row of the files screen.
class CUpdateGroup {
 public:
  virtual ~CUpdateGroup() = default;

  int m_bSelected = 0;
  int m_nKind = 0;
  std::u16string m_strLabel;   // in the manifest's own case
  std::int64_t m_nTotalSize = 0;  // bytes of the selected items
  CRefList<CUpdateItem> m_items;
};

// One file that the server has newer than the device, or that the device lacks.
class CUpdateItem {
 public:
  virtual ~CUpdateItem() = default;

  CUpdateGroup* m_pGroup = nullptr;
  int m_bSelected = 0;
  std::int64_t m_nSize = 0;  // bytes on the server; negative when the server did not say
  int m_bNew = 0;    // no installed entry has this name
  std::u16string m_strName;
  std::u16string m_strDir;
  std::u16string m_strVersion;
  CRefList<CFileRecord> m_deps;  // the manifest entry's dependency records
  std::u16string m_strServerFile;
  int m_nKind = 0;
};

namespace formats {

// Takes a path's directory (up to and including its last backslash, empty when it
// has none) and file name (the rest) into the record.
void SplitPath(std::u16string_view path, CFileRecord& file);

}  // namespace formats

using CFileList = CRecordList<CFileRecord>;
using CDepFileList = CRecordList<CDepFileRecord>;
using CCvrFileList = CRecordList<CCvrFileRecord>;
using CGroupList = CRecordList<CUpdateGroup>;
using CUpdateList = CRecordList<CUpdateItem>;
