// The frame: a window "updater" that holds every screen, created once, and shows
// exactly one at a time.
#pragma once

#include <QMainWindow>
#include <QStackedWidget>
#include <map>

#include "updater/engine/updater_ui.h"
#include "updater/ui/qt/files_view.h"
#include "updater/ui/qt/screens.h"
#include "updater/ui/qt/updater_view.h"

namespace ui::qt {

struct FrameActions {
  std::function<void()> quit;
  std::function<void()> checkUpdates;
  std::function<void()> update;
  std::function<void()> retryError;
  std::function<void()> retryAppRunning;
  std::function<void()> reset;
  std::function<void()> newDocument;
};

}  // namespace ui::qt

class CMainFrame : public QMainWindow {
 public:
  CMainFrame(CUpdaterDoc& doc, const ui::qt::FrameActions& actions);

  void SwitchScreen(int code);
  int CurrentScreen() const;

  // The screens, for the front end that fills them. Tests find a screen and its
  // widgets by object name.
  CUpdaterView& MainView() { return *m_pMainView; }
  CErrorView& ErrorView() { return *m_pErrorView; }
  CFilesView& FilesView() { return *m_pFilesView; }
  CAppRunView& AppRunView() { return *m_pAppRunView; }
  CDoneView& DoneView() { return *m_pDoneView; }

 protected:
  // Closing the window ends the program, as Quit does.
  void closeEvent(QCloseEvent* event) override;

 private:
  CUpdaterView* m_pMainView;
  CErrorView* m_pErrorView;
  CFilesView* m_pFilesView;
  CAppRunView* m_pAppRunView;
  CDoneView* m_pDoneView;
  CNoUpdatesView* m_pNoUpdatesView;
  CSelfUpdateView* m_pSelfUpdateView;
  QStackedWidget* m_stack;
  std::map<int, QWidget*> m_screens;
  std::function<void()> m_onClose;
};
