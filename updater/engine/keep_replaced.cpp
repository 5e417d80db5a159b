// What an installation of the product hands to the kept state before it replaces files.
#include "updater/engine/updater_doc.h"
#include "updater/formats/reserved_names.h"
#include "updater/staging/kept_updates.h"

// Must run before PlaceDirectly, which takes the keeper handed over here and lets it record each
// target before that target is replaced. A staged installation gets no keeper, because its files
// are replaced only at the boot.
void CUpdaterDoc::KeepWhatIsReplaced(bool staging) {
  if (m_bUpdatingUpdater || m_options.keptUpdates <= 0 || !m_options.repairPlaces.empty()) return;
  const std::u16string versionFile = m_strProductDir + u"\\" + std::u16string(formats::kInstalledVersionsName);
  if (staging) {
    staging::KeepVersionsForBoot(m_device, m_strAppDir, versionFile, StagedInstallationWaits());
    return;
  }
  const platform::Result<std::string> old = m_device.ReadFile(versionFile);
  // A missing version file counts as empty text; after any other read error no keeper is set, so
  // the installation goes ahead without keeping anything.
  if (!old.ok() && old.error().kind() != platform::ErrorKind::NotFound) return;
  m_installation.KeepReplacedIn(staging::UpdateKeeper::Begin(m_device, m_strAppDir, m_options.keptUpdates, versionFile,
                                                             old.ok() ? *old : std::string(), false));
}
