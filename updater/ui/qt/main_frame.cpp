#include "updater/ui/qt/main_frame.h"

#include <QCloseEvent>
#include <QKeySequence>
#include <QShortcut>

#include "updater/ui/qt/small_screen.h"
#include "updater/ui/qt/text_conversion.h"
#include "updater/ui/ui_texts.h"

CMainFrame::CMainFrame(CUpdaterDoc& doc, const ui::qt::FrameActions& actions) : m_onClose(actions.quit) {
  setObjectName("mainFrame");
  setWindowTitle(ui::qt::ToQString(ui::kWindowTitle));
  m_stack = new QStackedWidget(this);
  setCentralWidget(m_stack);
  m_pMainView = new CUpdaterView(actions.quit, actions.checkUpdates);
  m_pErrorView = new CErrorView(actions.quit, actions.retryError);
  m_pFilesView = new CFilesView(doc, actions.quit, actions.update);
  m_pAppRunView = new CAppRunView(actions.quit, actions.retryAppRunning);
  m_pDoneView = new CDoneView(actions.quit, actions.reset);
  m_pNoUpdatesView = new CNoUpdatesView(actions.quit);
  m_pSelfUpdateView = new CSelfUpdateView(actions.quit);
  m_screens = {{SCREEN_MAIN, m_pMainView},           {SCREEN_ERROR, m_pErrorView},
               {SCREEN_FILES, m_pFilesView},         {SCREEN_APP_RUNNING, m_pAppRunView},
               {SCREEN_DONE, m_pDoneView},           {SCREEN_NO_UPDATES, m_pNoUpdatesView},
               {SCREEN_SELF_UPDATE, m_pSelfUpdateView}};
  for (const auto& [code, screen] : m_screens) m_stack->addWidget(screen);
  m_stack->setCurrentWidget(m_pMainView);

  auto* newDocument = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), this);
  connect(newDocument, &QShortcut::activated, this, [action = actions.newDocument] { action(); });
  auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  connect(quit, &QShortcut::activated, this, [action = actions.quit] { action(); });
  ui::qt::ShowKeyboardFocus(*this);
  ui::qt::HideButtonsWhileBlocked(*this);
  // A handheld's portrait screen; the layouts scale to any larger window.
  resize(ui::qt::kScreenWidth, ui::qt::kScreenHeight);
}

void CMainFrame::SwitchScreen(int code) {
  const auto found = m_screens.find(code);
  // A code without a screen leaves the current one showing.
  if (found != m_screens.end()) m_stack->setCurrentWidget(found->second);
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  event->accept();
  // The quit action may itself close the frame and so end up here, so it has to bear being called
  // again while it runs.
  m_onClose();
}

int CMainFrame::CurrentScreen() const {
  for (const auto& [code, screen] : m_screens)
    if (m_stack->currentWidget() == screen) return code;
  return 0;
}
