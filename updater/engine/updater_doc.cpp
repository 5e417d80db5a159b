#include "updater/engine/updater_doc.h"

#include "platform/text.h"
#include "updater/engine/download_run.h"
#include "updater/engine/engine_error.h"

CUpdaterDoc* g_pUpdaterDoc = nullptr;

CUpdaterDoc::CUpdaterDoc(const platform::Device& device, const StringTable& strings, IUpdaterUi& ui,
                         std::u16string commandLine, engine::DocumentOptions options)
    : m_http(device, m_bCancel),
      m_manifestCheck(device, strings, m_bCancel),
      m_device(device),
      m_strings(strings),
      m_ui(ui),
      m_commandLine(std::move(commandLine)),
      m_options(std::move(options)) {
  m_strUpdaterVersion = m_strings.Load(IDS_UPDATER_VERSION);
  g_pUpdaterDoc = this;
}

CUpdaterDoc::~CUpdaterDoc() {
  // A document created later may have taken the pointer, which then stays as it is.
  if (g_pUpdaterDoc == this) g_pUpdaterDoc = nullptr;
}

std::string CUpdaterDoc::ToNarrowText(std::u16string_view text) { return platform::Narrow(text); }

void CUpdaterDoc::ReportError(const platform::Error& error) {
  m_strError = engine::ShownText(error);
  m_lastError = error;
  // Set last, so a thread that sees the flag finds the text already stored.
  m_bError = 1;
}

std::u16string CUpdaterDoc::ErrorDetail() const {
  return m_lastError ? engine::DetailOf(*m_lastError) : std::u16string();
}

void CUpdaterDoc::ReleaseUpdateList() {
  // Cleared first, since it may point into the list released next.
  m_pCurrentItem = nullptr;
  m_catalogue.ReleaseUpdateList();
}
