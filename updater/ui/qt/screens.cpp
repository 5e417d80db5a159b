#include "updater/ui/qt/screens.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "updater/ui/qt/text_conversion.h"
#include "updater/ui/ui_texts.h"

using ui::qt::ToQString;

namespace ui::qt {

MessageScreen::MessageScreen(const QString& message, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  m_message = new QLabel(message, this);
  m_message->setObjectName("message");
  m_message->setWordWrap(true);
  m_message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(m_message);
  m_detail = new QLabel(this);
  m_detail->setObjectName("detail");
  m_detail->setWordWrap(true);
  m_detail->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_detail->setTextFormat(Qt::PlainText);
  m_detail->hide();
  layout->addWidget(m_detail);
  layout->addStretch(1);
  m_buttons = new QWidget(this);
  auto* row = new QHBoxLayout(m_buttons);
  row->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_buttons);
}

void MessageScreen::SetDetail(const QString& detail) {
  m_detail->setText(detail);
  m_detail->setVisible(!detail.isEmpty());
}

QPushButton* MessageScreen::AddButton(const QString& text, const QString& objectName, std::function<void()> onClick) {
  auto* button = new QPushButton(text, m_buttons);
  button->setObjectName(objectName);
  m_buttons->layout()->addWidget(button);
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
  m_btnReset->hide();
}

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
