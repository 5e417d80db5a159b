#include "updater/ui/qt/progress_dialogs.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "updater/ui/files_text.h"
#include "updater/ui/progress_text.h"
#include "updater/ui/qt/small_screen.h"
#include "updater/ui/qt/text_conversion.h"
#include "updater/ui/qt/ui_thread.h"
#include "updater/ui/qt/wrapping_label.h"
#include "updater/ui/ui_texts.h"

using ui::SelectedDownloadTotal;
using ui::qt::PlaceOverFrame;
using ui::qt::RunOnUiThread;
using ui::qt::ToQString;
using ui::qt::WrappingLabel;

namespace {

constexpr int kProgressTimerMs = 500;

// Where each dialog stands, in pixels from the frame's top left corner, and its
// width and least height: over the handheld's 240 x 320 window, below its title. A
// dialog grows downwards as far as its texts need and the screen has room.
constexpr QRect kCheckPlace(20, 50, 200, 110);
constexpr QRect kDownloadPlace(10, 50, 220, 100);
constexpr QRect kUpgradePlace(30, 50, 180, 80);
// Room left under a dialog at the screen's bottom edge.
constexpr int kBottomMargin = 4;

// Lines a text of the download dialog takes at most: a product's or group's name
// and the line under the bar wrap once, and beyond that are elided.
constexpr int kDownloadTextLines = 2;

}  // namespace

namespace ui::qt {

void PlaceOverFrame(QWidget& dialog, const QWidget* frame, const QRect& place) {
  FitToWidth(dialog, place.width(), place.height(), kScreenHeight - place.y() - kBottomMargin);
  if (!frame) return;
  // Inside of window to inside of window, so that a desktop's decorations of either
  // shift nothing.
  dialog.setGeometry(QRect(frame->geometry().topLeft() + place.topLeft(), dialog.size()));
}

ProgressDialogBase::ProgressDialogBase(CUpdaterDoc& doc, const QString& title, const QWidget* frame, const QRect& place)
    : doc_(doc), frame_(frame), place_(place) {
  setWindowTitle(title);
  setModal(true);
}

void ProgressDialogBase::Fit() {
  ShowKeyboardFocus(*this);
  HideButtonsWhileBlocked(*this);
  Refit();
}

void ProgressDialogBase::Refit() { PlaceOverFrame(*this, frame_, place_); }

bool ProgressDialogBase::event(QEvent* event) {
  const bool handled = QDialog::event(event);
  // A text changed its lines.
  if (event->type() == QEvent::LayoutRequest) Refit();
  return handled;
}

void ProgressDialogBase::EndFromAnyThread(int result) {
  ended_ = true;
  RunOnUiThread(this, [this, result] {
    if (isVisible()) done(result);
  });
}

void ProgressDialogBase::RunModalOnce() {
  if (ended_) return;
  exec();
}

void ProgressDialogBase::reject() {
  doc_.CancelTransfer();
  done(2);
}

}  // namespace ui::qt

static QPushButton* AddCancel(QDialog* dialog, QVBoxLayout* layout) {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, dialog);
  ui::qt::MarkButtonRow(*buttons);
  buttons->button(QDialogButtonBox::Cancel)->setObjectName("cancel");
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  layout->addWidget(buttons);
  return buttons->button(QDialogButtonBox::Cancel);
}

// A row of a fixed caption and the text beside it, found by `objectName`.
static WrappingLabel* AddCaptionedText(QDialog* dialog, QVBoxLayout* layout, const char* caption,
                                       const char* objectName) {
  auto* row = new QHBoxLayout;
  auto* captionLabel = new QLabel(caption, dialog);
  captionLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  row->addWidget(captionLabel, 0, Qt::AlignTop);
  auto* text = new WrappingLabel(dialog);
  text->setObjectName(objectName);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text->SetMaxLines(kDownloadTextLines);
  row->addWidget(text, 1);
  layout->addLayout(row);
  return text;
}

CCheckDlg::CCheckDlg(CUpdaterDoc& doc, const QWidget* frame)
    : ProgressDialogBase(doc, ToQString(ui::kWindowTitle), frame, kCheckPlace) {
  setObjectName("checkDialog");
  auto* layout = new QVBoxLayout(this);
  m_status = new WrappingLabel(ToQString(ui::kPreparingCheckText) + " \n" + ToQString(ui::kPleaseWaitText), this);
  m_status->setObjectName("status");
  m_status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(m_status, 1);
  AddCancel(this, layout);
  Fit();
}

void CCheckDlg::ShowStatus(const std::u16string& status) {
  const QString text = ToQString(status);
  RunOnUiThread(this, [this, text] { m_status->setText(text); });
}

CDownloadDlg::CDownloadDlg(CUpdaterDoc& doc, const QWidget* frame)
    : ProgressDialogBase(doc, ToQString(ui::kWindowTitle), frame, kDownloadPlace) {
  setObjectName("downloadDialog");
  auto* layout = new QVBoxLayout(this);
  m_updating = AddCaptionedText(this, layout, "Updating:", "updating");
  m_group = AddCaptionedText(this, layout, "Download:", "group");
  m_pProgress = new QProgressBar(this);
  m_pProgress->setObjectName("progress");
  m_pProgress->setRange(0, 100);
  m_pProgress->setValue(0);
  layout->addWidget(m_pProgress);
  // The bytes behind the bar, as people read them: "1.2 MB of 4.5 MB".
  m_bytes = new WrappingLabel(this);
  m_bytes->setObjectName("bytes");
  m_bytes->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_bytes->SetMaxLines(kDownloadTextLines);
  layout->addWidget(m_bytes);
  AddCancel(this, layout);
  connect(&m_timer, &QTimer::timeout, this, [this] { OnProgressTimer(); });
  m_timer.start(kProgressTimerMs);
  Fit();
  // The worker may report progress before the modal run starts.
  StartRun();
}

void CDownloadDlg::ShowTexts(const std::u16string& updating, const std::u16string& group) {
  const QString updatingText = ToQString(updating);
  const QString groupText = ToQString(group);
  RunOnUiThread(this, [this, updatingText, groupText] {
    m_updating->setText(updatingText);
    m_group->setText(groupText);
  });
}

void CDownloadDlg::SetGroupProgress(std::int64_t groupSize, std::int64_t groupDone) {
  m_nGroupSize = groupSize;
  m_nGroupDone = groupDone;
  m_run.SetGroupProgress(groupSize, groupDone);
}

void CDownloadDlg::StartRun() {
  // The selection stays as it is while the download runs.
  m_run.Start(SelectedDownloadTotal(doc()));
}

void CDownloadDlg::RunModal() {
  m_summary.clear();
  RunModalOnce();
  if (!doc().m_bCancel && !doc().m_bError && doc().m_bDownloaded) m_summary = m_run.Summary(doc().BytesDownloaded());
  if (m_onSummary) m_onSummary(m_summary);
}

void CDownloadDlg::StopProgressTimer() {
  RunOnUiThread(this, [this] { m_timer.stop(); });
}

void CDownloadDlg::OnProgressTimer() {
  if (!doc().m_bDownloading || doc().m_bFileDone) return;
  const std::int64_t size = m_nGroupSize;
  const std::int64_t running = doc().BytesReceived();
  const std::int64_t done = m_nGroupDone + running;
  m_pProgress->setValue(size > 0 ? static_cast<int>(std::clamp<std::int64_t>(done * 100 / size, 0, 100)) : 100);
  m_bytes->setText(QString::fromStdString(m_run.Line(running, 0)));
}

CUpgradeDlg::CUpgradeDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("upgradeDialog");
  setWindowTitle(ToQString(ui::kWindowTitle));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new WrappingLabel(ToQString(ui::kUpgradingText), this));
  PlaceOverFrame(*this, parent, kUpgradePlace);
}
