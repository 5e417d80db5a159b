#include "updater/ui/qt/screens.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "updater/ui/qt/small_screen.h"
#include "updater/ui/qt/text_conversion.h"
#include "updater/ui/qt/wrapping_label.h"
#include "updater/ui/ui_texts.h"

using ui::qt::ToQString;

namespace ui::qt {

MessageScreen::MessageScreen(const QString& message, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  // An address or a path in a message or its detail breaks where it must; what the
  // screen has no room for is elided, above the buttons.
  message_ = new WrappingLabel(message, this);
  message_->setObjectName("message");
  message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(message_);
  detail_ = new WrappingLabel(this);
  detail_->setObjectName("detail");
  detail_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  detail_->hide();
  layout->addWidget(detail_);
  layout->addStretch(1);
  buttons_ = NewButtonRow(this);
  layout->addWidget(buttons_);
}

void MessageScreen::SetDetail(const QString& detail) {
  detail_->setText(detail);
  detail_->setVisible(!detail.isEmpty());
}

// Buttons stand in the row in the order of the calls. The click handler keeps its own copy of
// onClick, which must not be empty, since calling an empty std::function throws.
QPushButton* MessageScreen::AddButton(const QString& text, const QString& objectName, std::function<void()> onClick) {
  auto* button = new QPushButton(text, buttons_);
  button->setObjectName(objectName);
  buttons_->layout()->addWidget(button);
  QObject::connect(button, &QPushButton::clicked, this, [onClick] { onClick(); });
  return button;
}

}  // namespace ui::qt

CErrorView::CErrorView(std::function<void()> onQuit, std::function<void()> onRetry)
    : MessageScreen("Error, can not connect to internet") {
  setObjectName("errorScreen");
  AddButton(ToQString(ui::kQuitButton), "quit", std::move(onQuit))->setDefault(true);
  AddButton(ToQString(ui::kRetryButton), "retry", std::move(onRetry));
}

CAppRunView::CAppRunView(std::function<void()> onQuit, std::function<void()> onRetry)
    : MessageScreen(ToQString(ui::kAppRunningText)) {
  setObjectName("appRunningScreen");
  AddButton(ToQString(ui::kQuitButton), "quit", std::move(onQuit));
  AddButton(ToQString(ui::kRetryButton), "retry", std::move(onRetry));
}

CDoneView::CDoneView(std::function<void()> onQuit, std::function<void()> onReset) : MessageScreen("") {
  setObjectName("doneScreen");
  m_btnQuit = AddButton(ToQString(ui::kQuitButton), "quit", std::move(onQuit));
  m_btnQuit->setDefault(true);
  m_btnReset = AddButton(ToQString(ui::kResetButton), "reset", std::move(onReset));
  // Until SetResult offers a reset, Quit is the button shown.
  m_btnReset->hide();
}

// Shows one of the two buttons at a time: with offerReset true, Quit goes and Reset takes its
// place; with false, the reverse.
void CDoneView::SetResult(const QString& message, bool offerReset) {
  SetMessage(message);
  m_btnQuit->setVisible(!offerReset);
  m_btnReset->setVisible(offerReset);
}

CNoUpdatesView::CNoUpdatesView(std::function<void()> onQuit) : MessageScreen(ToQString(ui::kNoUpdatesText)) {
  setObjectName("noUpdatesScreen");
  AddButton(ToQString(ui::kQuitButton), "quit", std::move(onQuit))->setDefault(true);
}

CSelfUpdateView::CSelfUpdateView(std::function<void()> onQuit)
    : MessageScreen("Found new version of Updater. Do you want to update the Updater?") {
  setObjectName("selfUpdateScreen");
  AddButton(ToQString(ui::kCancelButton), "quit", std::move(onQuit))->setDefault(true);
  AddButton(ToQString(ui::kUpdateButton), "update", [] {});
}
