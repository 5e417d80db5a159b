// A label for a text of any length in a narrow window: it breaks lines between words,
// and inside a word (an address, a path) that is wider than the label, and where the
// lines do not all fit, the last one shown ends in "…". It never asks for more width
// than a few letters, so no text widens its window.
#pragma once

#include <QLabel>
#include <QStringList>

namespace ui::qt {

class WrappingLabel : public QLabel {
 public:
  explicit WrappingLabel(const QString& text = QString(), QWidget* parent = nullptr);
  explicit WrappingLabel(QWidget* parent) : WrappingLabel(QString(), parent) {}

  // At most this many lines, whatever room there is (0: as many as the height holds).
  void SetMaxLines(int lines);
  // The text as it is drawn at the label's size: one line per row, the last one shown
  // elided when the text needs more.
  QString DisplayedText() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // The lines of the text within `width` pixels, at most `maxLines` (0: all).
  QStringList Lines(int width, int maxLines) const;
  // The lines that the label's contents rectangle holds.
  QStringList ShownLines() const;
  int maxLines_ = 0;
};

}  // namespace ui::qt
