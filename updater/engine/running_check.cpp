#include <unordered_map>

#include "platform/processes.h"
#include "platform/text.h"
#include "updater/engine/engine_error.h"
#include "updater/engine/updater_doc.h"

int CUpdaterDoc::CheckAppNotRunning() {
  if (!m_pInstalled) return 1;
  // The processes are few and the installed files may be many: the files are looked up
  // among the processes' names, and the first process in the list that one of them
  // names is the one reported.
  const std::vector<std::u16string> processes = platform::ListProcessNames();
  std::unordered_map<std::u16string, size_t> firstNamed;
  for (size_t i = 0; i < processes.size(); ++i) firstNamed.try_emplace(platform::AsciiLowered(processes[i]), i);
  size_t running = processes.size();
  for (const CFileRecord& record : *m_pInstalled)
    if (const auto found = firstNamed.find(record.m_strName); found != firstNamed.end())
      running = std::min(running, found->second);
  if (running == processes.size()) return 1;
  // Which program, for the person who has to close it.
  m_lastError = engine::Failure(platform::ErrorKind::Busy, u"a program of the product is running",
                                platform::Narrow(processes[running] + u" is running"));
  return 0;
}
