// The main screen: the product to update, "Check updates" and "Quit".
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>

class CUpdaterView : public QWidget {
 public:
  CUpdaterView(std::function<void()> onQuit, std::function<void()> onCheckUpdates);

  void SetProductText(const QString& text) { m_product->setText(text); }
  void SetVersionText(const QString& text) { m_version->setText(text); }
  // The one-shot check after a self-update.
  void StartAutoCheck(int milliseconds);

  QLabel* m_product;
  QLabel* m_version;  // kept hidden
  QPushButton* m_check;
  QTimer m_keepAwake;
  QTimer m_autoCheck;

 private:
  std::function<void()> m_onCheckUpdates;
};
