// The check's view of a phased release: one that is not offered to this device now is
// held back, and the check finds nothing new in it.
#include <ctime>

#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"
#include "updater/log/activity_log_writer.h"

bool CUpdaterDoc::ReleaseOffered(const std::u16string& product) {
  if (!m_phasing.Phased()) return true;
  const engine::PhasingVerdict verdict = m_phasing.Judge(m_device, m_strAppDir, static_cast<std::int64_t>(std::time(nullptr)),
                                                         m_options.takePhasedNow);
  activity::WriteLog(m_device, product + u": " + verdict.why);
  return verdict.offered;
}

void CUpdaterDoc::HoldBackUnofferedRelease(const std::u16string& product) {
  if (ReleaseOffered(product)) return;
  m_pCurrentItem = nullptr;
  m_catalogue.ForgetEntries();
}
