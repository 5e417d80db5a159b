/*
 * Splits a path at its last backslash: "\windows\a.dll" gives folder "\windows\" and name "a.dll";
 * the version stays untouched.
 */
#include "updater/formats/records.h"

namespace formats {

void SplitPath(std::u16string_view path, CFileRecord& file) {
  const size_t slash = path.rfind(u'\\');
  file.m_strDir = slash == std::u16string_view::npos ? std::u16string_view() : path.substr(0, slash + 1);
  file.m_strName = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace formats
