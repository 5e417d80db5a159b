// The three dialogs shown while work is done: the check dialog, the download dialog
// with its progress bar, and the notice shown while files are installed.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "updater/engine/updater_doc.h"
#include "updater/ui/front_end.h"
#include "updater/ui/progress_text.h"
#include "updater/ui/qt/wrapping_label.h"

namespace ui::qt {

// Gives a dialog the width of `place` and the height its texts need (at least that
// of `place`, at most what the screen has below it), and moves it to `place`, given
// from the top left corner of the frame's window (both without a desktop's
// decorations); it stays where it is without a frame.
void PlaceOverFrame(QWidget& dialog, const QWidget* frame, const QRect& place);

// Shared by both progress dialogs: a modal run that an end requested before the
// dialog is shown still ends, and Cancel that sets the document's cancel flag.
class ProgressDialogBase : public QDialog {
 public:
  // Placed at `place` over `frame` where one is given.
  ProgressDialogBase(CUpdaterDoc& doc, const QString& title, const QWidget* frame, const QRect& place);
  void EndFromAnyThread(int result);
  void RunModalOnce();

 protected:
  void reject() override;  // Cancel and Escape
  CUpdaterDoc& doc() const { return doc_; }
  // Once the widgets are made: the dialog's size and place, the keyboard's focus shown,
  // and its Cancel hidden while a box over it leaves it nothing to do.
  void Fit();
  // The dialog grows as far as its texts need and the screen allows: after each
  // change of a text's lines.
  void Refit();
  bool event(QEvent* event) override;

 private:
  CUpdaterDoc& doc_;
  const QWidget* frame_;
  QRect place_;
  std::atomic<bool> ended_{false};
};

}  // namespace ui::qt

class CCheckDlg : public ui::qt::ProgressDialogBase, public ui::CheckDialogWindow {
 public:
  // Placed over `frame` where one is given.
  explicit CCheckDlg(CUpdaterDoc& doc, const QWidget* frame = nullptr);
  void ShowStatus(const std::u16string& status) override;
  void End(int result) override { EndFromAnyThread(result); }
  void RunModal() override { RunModalOnce(); }

 private:
  ui::qt::WrappingLabel* m_status;  // "status"
};

class CDownloadDlg : public ui::qt::ProgressDialogBase, public ui::DownloadDialogWindow {
 public:
  explicit CDownloadDlg(CUpdaterDoc& doc, const QWidget* frame = nullptr);
  void ShowTexts(const std::u16string& updating, const std::u16string& group) override;
  void SetGroupProgress(std::int64_t groupSize, std::int64_t groupDone) override;
  void StopProgressTimer() override;
  void End(int result) override { EndFromAnyThread(result); }
  // Runs until the download ends; the summary of a download that went well is then
  // in Summary() and given to the summary handler.
  void RunModal() override;
  // The whole run starts: the selection's bytes, and the clock (done on construction;
  // the selection is made before the dialog).
  void StartRun();
  void SetSummaryHandler(std::function<void(const std::string&)> handler) { m_onSummary = std::move(handler); }

  // The bar: bytes of the group done plus the running transfer, out of the group's
  // size; a group of size 0 shows a full bar. Below it the whole run: bytes of the
  // selection, the rate and the time left.
  void OnProgressTimer();
  // "Downloaded 4.5 MB in 3.0 s (1.5 MB/s)" after a download that went well, else empty.
  const std::string& Summary() const { return m_summary; }

 private:
  ui::qt::WrappingLabel* m_updating;  // "updating"
  ui::qt::WrappingLabel* m_group;     // "group"
  QProgressBar* m_pProgress;          // "progress"
  ui::qt::WrappingLabel* m_bytes;     // "bytes": the whole run, bytes done of the selection, rate, time left
  QTimer m_timer;
  std::atomic<std::int64_t> m_nGroupSize{0};
  std::atomic<std::int64_t> m_nGroupDone{0};
  ui::RunProgress m_run;
  std::string m_summary;
  std::function<void(const std::string&)> m_onSummary;
};

// "Upgrading files, please wait." while the installation runs, over its parent.
class CUpgradeDlg : public QDialog {
 public:
  explicit CUpgradeDlg(QWidget* parent);
};
