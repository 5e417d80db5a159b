/*
 * Builds the main screen and passes what the person asks for, quitting or checking, to the
 * callbacks given at construction. The check button and the one-shot timer call the same stored
 * callback, so an automatic check takes the path of a pressed button. The screen decides nothing
 * itself: its owner sets the texts and starts the timer.
 */
#include "updater/ui/qt/updater_view.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "updater/ui/qt/small_screen.h"
#include "updater/ui/qt/text_conversion.h"
#include "updater/ui/qt/wrapping_label.h"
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
  // Not added to the layout, so it takes no room; it only holds its text under its object name.
  m_version = new QLabel(this);
  m_version->setObjectName("version");
  m_version->hide();
  layout->addWidget(new QLabel("Product to update:", this));
  m_product = new ui::qt::WrappingLabel(this);
  m_product->setObjectName("product");
  m_product->setAlignment(Qt::AlignCenter);
  layout->addWidget(m_product);
  auto* info = new QGroupBox("Update info", this);
  auto* infoLayout = new QVBoxLayout(info);
  auto* instructions = new QLabel(
      "Updater version 3.60\n\nPress 'Quit' to end or press 'Check updates' to check for new updates.", info);
  instructions->setWordWrap(true);
  instructions->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  infoLayout->addWidget(instructions);
  // The stretch of 1 gives this box the spare height, which keeps the notice and the buttons at
  // the lower edge.
  layout->addWidget(info, 1);
  m_trustNotice = new ui::qt::WrappingLabel(this);
  m_trustNotice->setObjectName("trustNotice");
  m_trustNotice->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Hidden, it takes no room in the layout until SetTrustNotice brings a text.
  m_trustNotice->hide();
  layout->addWidget(m_trustNotice);
  QWidget* row = ui::qt::NewButtonRow(this);
  auto* quit = new QPushButton(ToQString(ui::kQuitButton), row);
  quit->setObjectName("quit");
  m_check = new QPushButton(ToQString(ui::kCheckUpdatesButton), row);
  m_check->setObjectName("checkUpdates");
  row->layout()->addWidget(quit);
  row->layout()->addWidget(m_check);
  layout->addWidget(row);
  // The callback is captured by copy, since the constructor's parameter is gone by the time of a
  // click.
  connect(quit, &QPushButton::clicked, this, [onQuit] { onQuit(); });
  connect(m_check, &QPushButton::clicked, this, [this] { m_onCheckUpdates(); });

  // The host offers no idle timer to reset; the tick is kept for the device's sake.
  m_keepAwake.start(kKeepAwakeMs);
  m_autoCheck.setSingleShot(true);
  connect(&m_autoCheck, &QTimer::timeout, this, [this] { m_onCheckUpdates(); });
}

// A second call before the time is up starts the wait anew, so one check follows, not two.
void CUpdaterView::StartAutoCheck(int milliseconds) { m_autoCheck.start(milliseconds); }
