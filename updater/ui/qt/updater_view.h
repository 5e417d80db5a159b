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
  // A status line, not a box: it is there on every run without stopping any.
  void SetTrustNotice(const QString& text) {
    m_trustNotice->setText(text);
    m_trustNotice->setVisible(!text.isEmpty());
  }
  // The one-shot check after a self-update.
  void StartAutoCheck(int milliseconds);

 private:
  QLabel* m_product;      // "product"
  QLabel* m_version;      // "version", kept hidden
  QLabel* m_trustNotice;  // "trustNotice", hidden while empty
  QPushButton* m_check;   // "checkUpdates"
  QTimer m_keepAwake;
  QTimer m_autoCheck;
  std::function<void()> m_onCheckUpdates;
};
