#include "updater/ui/qt/small_screen.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLayout>
#include <algorithm>

namespace ui::qt {

namespace {

// Hides the button rows of the window it watches while the window is blocked.
class BlockedButtons : public QObject {
 public:
  explicit BlockedButtons(QWidget& window) : QObject(&window), window_(window) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &window_ && (event->type() == QEvent::WindowBlocked || event->type() == QEvent::WindowUnblocked)) {
      const bool blocked = event->type() == QEvent::WindowBlocked;
      for (QWidget* row : window_.findChildren<QWidget*>(kButtonRowName)) row->setVisible(!blocked);
    }
    return false;
  }

 private:
  QWidget& window_;
};

}  // namespace

void FitToWidth(QWidget& window, int width, int minHeight, int maxHeight) {
  int height = minHeight;
  if (QLayout* layout = window.layout()) {
    layout->activate();
    height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
  }
  height = std::max({height, minHeight, window.minimumHeight()});
  window.setFixedSize(width, std::min(height, std::max(minHeight, maxHeight)));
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
