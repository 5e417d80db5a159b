/*
 * Fits windows to a small screen and shows there which button has the focus and which cannot be
 * pressed. FitToWidth sizes a window from its layout. ShowKeyboardFocus gives one shared style to
 * the push buttons it finds, so it must run after they are created. HideButtonsWhileBlocked looks
 * rows up by object name each time the window is blocked or unblocked, so a row marked later is
 * hidden too.
 */
#include "updater/ui/qt/small_screen.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLayout>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleOption>
#include <algorithm>

namespace ui::qt {

namespace {

// The platform's style with a dotted frame inside the focused push button.
class FocusFrameStyle : public QProxyStyle {
 public:
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    QProxyStyle::drawControl(element, option, painter, widget);
    if (element != CE_PushButton || !(option->state & State_HasFocus)) return;
    QRect frame = subElementRect(SE_PushButtonFocusRect, option, widget);
    // A style may give no focus rectangle; the frame then lies 3 pixels inside the button's edge.
    if (!frame.isValid()) frame = option->rect.adjusted(3, 3, -3, -3);
    painter->save();
    QPen pen(option->palette.color(QPalette::ButtonText));
    pen.setStyle(Qt::DotLine);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    // A one-pixel pen reaches one pixel past the right and bottom of the rectangle, so a frame of
    // 20 x 10 is passed as 19 x 9.
    painter->drawRect(frame.adjusted(0, 0, -1, -1));
    painter->restore();
  }
};

// One for the application, which owns it; the widgets that use it go before it.
QStyle* FocusStyle() {
  // QPointer turns null when the application deletes the style, so a later call makes a new one
  // instead of returning a dangling pointer. A widget's setStyle takes no ownership, hence the
  // parent.
  static QPointer<QStyle> style;
  if (!style) {
    style = new FocusFrameStyle;
    style->setParent(QCoreApplication::instance());
  }
  return style;
}

// Hides the button rows of the window it watches while the window is blocked.
class BlockedButtons : public QObject {
 public:
  explicit BlockedButtons(QWidget& window) : QObject(&window), window_(window) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &window_ && (event->type() == QEvent::WindowBlocked || event->type() == QEvent::WindowUnblocked)) {
      const bool blocked = event->type() == QEvent::WindowBlocked;
      for (QWidget* row : window_.findChildren<QWidget*>(kButtonRowName)) row->setVisible(!blocked);
    }
    // False lets the window handle the event itself as well.
    return false;
  }

 private:
  QWidget& window_;
};

}  // namespace

void FitToWidth(QWidget& window, int width, int minHeight, int maxHeight) {
  int height = minHeight;
  if (QLayout* layout = window.layout()) {
    // Texts may have changed since the last layout pass; this brings the size hints up to date
    // before they are read.
    layout->activate();
    height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
  }
  // setFixedSize below also sets the minimum height, which is how the last height is remembered:
  // after 180, contents of 120 still get 180. With a maxHeight of 320, contents of 400 get 320.
  height = std::max({height, minHeight, window.minimumHeight()});
  window.setFixedSize(width, std::min(height, std::max(minHeight, maxHeight)));
}

void ShowKeyboardFocus(QWidget& window) {
  for (QPushButton* button : window.findChildren<QPushButton*>()) button->setStyle(FocusStyle());
}

void HideButtonsWhileBlocked(QWidget& window) { window.installEventFilter(new BlockedButtons(window)); }

void MarkButtonRow(QWidget& row) {
  row.setObjectName(kButtonRowName);
  QSizePolicy policy = row.sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  row.setSizePolicy(policy);
}

QWidget* NewButtonRow(QWidget* parent) {
  auto* row = new QWidget(parent);
  MarkButtonRow(*row);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  return row;
}

}  // namespace ui::qt
