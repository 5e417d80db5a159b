/*
 * Lays out the main screen and turns its events into two callbacks, one to quit and one to check
 * for updates. The check button and the one-shot timer run the same stored callback, so an
 * automatic check takes the same path as a click. The version, product and notice labels start
 * empty and are filled later through the setters.
 */
#include "updater/ui/qt/updater_view.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "updater/ui/qt/text_conversion.h"
#include "updater/ui/ui_texts.h"

using ui::qt::ToQString;

namespace {

constexpr int kKeepAwakeMs = 1000;

}  // namespace

CUpdaterView::CUpdaterView(std::function<void()> onQuit, std::function<void()> onCheckUpdates)
    : m_onCheckUpdates(std::move(onCheckUpdates)) {
  setObjectName("mainScreen");
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel("Brenmark Application Updater", this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  layout->addWidget(title);
  // Hidden and not in the layout: it only holds the text SetVersionText gives it.
  m_version = new QLabel(this);
  m_version->setObjectName("version");
  m_version->hide();
  layout->addWidget(new QLabel("Product to update:", this));
  m_product = new QLabel(this);
  m_product->setObjectName("product");
  m_product->setAlignment(Qt::AlignCenter);
  m_product->setWordWrap(true);
  layout->addWidget(m_product);
  auto* info = new QGroupBox("Update info", this);
  auto* infoLayout = new QVBoxLayout(info);
  auto* instructions = new QLabel(
      "Updater version 3.60\n\nPress 'Quit' to end or press 'Check updates' to check for new updates.", info);
  instructions->setWordWrap(true);
  instructions->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  infoLayout->addWidget(instructions);
  // The stretch of 1 gives this box the spare height when the window grows.
  layout->addWidget(info, 1);
  m_trustNotice = new QLabel(this);
  m_trustNotice->setObjectName("trustNotice");
  m_trustNotice->setWordWrap(true);
  m_trustNotice->hide();
  layout->addWidget(m_trustNotice);
  auto* row = new QHBoxLayout;
  auto* quit = new QPushButton(ToQString(ui::kQuitButton), this);
  quit->setObjectName("quit");
  m_check = new QPushButton(ToQString(ui::kCheckUpdatesButton), this);
  m_check->setObjectName("checkUpdates");
  row->addWidget(quit);
  row->addWidget(m_check);
  layout->addLayout(row);
  // The handler copies onQuit because the parameter ends with the constructor.
  connect(quit, &QPushButton::clicked, this, [onQuit] { onQuit(); });
  connect(m_check, &QPushButton::clicked, this, [this] { m_onCheckUpdates(); });

  // The host offers no idle timer to reset; the tick is kept for the device's sake.
  m_keepAwake.start(kKeepAwakeMs);
  // Without single shot the timer would start another check after every interval.
  m_autoCheck.setSingleShot(true);
  connect(&m_autoCheck, &QTimer::timeout, this, [this] { m_onCheckUpdates(); });
}

// Returns at once; the check runs later from the event loop. A second call before then restarts
// the wait, so still only one check follows.
void CUpdaterView::StartAutoCheck(int milliseconds) { m_autoCheck.start(milliseconds); }
