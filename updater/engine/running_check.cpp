/*
 * Looks for a running process named like an installed file; returns 1 to go on, or 0 with
 * m_lastError naming the first match. Only process names are lowered, so the records must hold
 * lower-case names.
 */
#include <unordered_set>

#include "platform/processes.h"
#include "platform/text.h"
#include "updater/engine/engine_error.h"
#include "updater/engine/updater_doc.h"

int CUpdaterDoc::CheckAppNotRunning() {
  // Without an installed list there is nothing to compare, which counts as not running.
  if (!m_pInstalled) return 1;
  std::unordered_set<std::u16string> names;
  for (const CFileRecord& record : *m_pInstalled) names.insert(record.m_strName);
  for (const std::u16string& process : platform::ListProcessNames())
    if (names.contains(platform::AsciiLowered(process))) {
      // Which program, for the person who has to close it.
      m_lastError = engine::Failure(platform::ErrorKind::Busy, u"a program of the product is running",
                                    platform::Narrow(process + u" is running"));
      return 0;
    }
  return 1;
}
