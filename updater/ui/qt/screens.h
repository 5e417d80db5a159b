// The small screens: error, application running, result, no updates, self-update.
// Each is created once by the frame and keeps its texts while hidden.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>

#include "updater/ui/qt/wrapping_label.h"

namespace ui::qt {

// A screen of a message and a row of buttons.
class MessageScreen : public QWidget {
 public:
  explicit MessageScreen(const QString& message, QWidget* parent = nullptr);
  void SetMessage(const QString& message) { message_->setText(message); }
  // What failed, under the message (the URL and the server's answer, the device's path
  // and the system's reason, the running program); hidden while empty.
  void SetDetail(const QString& detail);

 protected:
  QPushButton* AddButton(const QString& text, const QString& objectName, std::function<void()> onClick);

 private:
  WrappingLabel* message_;  // "message"
  WrappingLabel* detail_;   // "detail"
  QWidget* buttons_;
};

}  // namespace ui::qt

class CErrorView : public ui::qt::MessageScreen {
 public:
  CErrorView(std::function<void()> onQuit, std::function<void()> onRetry);
};

class CAppRunView : public ui::qt::MessageScreen {
 public:
  CAppRunView(std::function<void()> onQuit, std::function<void()> onRetry);
};

class CDoneView : public ui::qt::MessageScreen {
 public:
  CDoneView(std::function<void()> onQuit, std::function<void()> onReset);
  void SetResult(const QString& message, bool offerReset);

 private:
  QPushButton* m_btnQuit;   // "quit"
  QPushButton* m_btnReset;  // "reset"
};

class CNoUpdatesView : public ui::qt::MessageScreen {
 public:
  explicit CNoUpdatesView(std::function<void()> onQuit);
};

class CSelfUpdateView : public ui::qt::MessageScreen {
 public:
  explicit CSelfUpdateView(std::function<void()> onQuit);
};
