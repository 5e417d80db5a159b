/*
 * Breaks a label's text into rows itself, so that measuring and drawing agree. Lines does the
 * breaking for a given width and row limit. heightForWidth asks it how many rows the text wants,
 * while ShownLines asks it for the rows that fit the present size, and both paintEvent and
 * DisplayedText use that answer. Nothing is cached: each call breaks the text again with the
 * current font.
 */
#include "updater/ui/qt/wrapping_label.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <algorithm>
#include <vector>

namespace ui::qt {

namespace {

// The narrowest a label asks to be, in average letters, and the widest its wish.
constexpr int kMinimumLetters = 4;
constexpr int kPreferredLetters = 30;

}  // namespace

WrappingLabel::WrappingLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  // Plain text keeps a "<" in a path or a message from being read as markup.
  setTextFormat(Qt::PlainText);
  setWordWrap(true);  // tells the layouts that the height follows the width
}

void WrappingLabel::SetMaxLines(int lines) {
  // A negative number becomes 0, no limit. The layout is told because the wanted height may
  // change, and a repaint is asked for because the size may stay the same.
  maxLines_ = std::max(0, lines);
  updateGeometry();
  update();
}

QStringList WrappingLabel::Lines(int width, int maxLines) const {
  width = std::max(1, width);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  const QStringList paragraphs = text().split(QLatin1Char('\n'));
  struct Line {
    qsizetype paragraph, start, length;
  };
  std::vector<Line> found;
  // True only once one line too many is found; that extra line proves the text does not fit, and
  // breaking stops there however long the text is.
  const auto full = [&] { return maxLines > 0 && std::ssize(found) > maxLines; };
  for (qsizetype p = 0; p < paragraphs.size() && !full(); ++p) {
    QTextLayout layout(paragraphs[p], font());
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid() && !full(); line = layout.createLine()) {
      line.setLineWidth(width);
      found.push_back({p, line.textStart(), line.textLength()});
    }
    layout.endLayout();
  }
  QStringList lines;
  for (const Line& line : found) lines << paragraphs[line.paragraph].mid(line.start, line.length).trimmed();
  if (!full()) return lines;
  // No room for the rest: the last line there is room for takes it, elided.
  const Line& last = found[static_cast<size_t>(maxLines - 1)];
  QString rest = paragraphs[last.paragraph].mid(last.start);
  for (qsizetype next = last.paragraph + 1; next < paragraphs.size(); ++next) rest += QLatin1Char(' ') + paragraphs[next];
  lines.erase(lines.begin() + maxLines - 1, lines.end());
  lines << QFontMetrics(font()).elidedText(rest.simplified(), Qt::ElideRight, width);
  return lines;
}

QStringList WrappingLabel::ShownLines() const {
  const QRect inside = contentsRect();
  const int lineSpacing = QFontMetrics(font()).lineSpacing();
  // The last row needs no leading below it. With a leading of 2 and a spacing of 14, a height of
  // 26 holds (26 + 2) / 14 = 2 rows, where 26 / 14 would give 1. One row is shown even where none
  // fits.
  int fits = std::max(1, (inside.height() + QFontMetrics(font()).leading()) / lineSpacing);
  if (maxLines_ > 0) fits = std::min(fits, maxLines_);
  return Lines(inside.width(), fits);
}

QString WrappingLabel::DisplayedText() const { return ShownLines().join(QLatin1Char('\n')); }

int WrappingLabel::heightForWidth(int width) const {
  const QMargins margins = contentsMargins();
  // Limited by maxLines_ alone and not by the present height, since the height is what the layout
  // is asking for.
  const auto lines = static_cast<int>(std::max<qsizetype>(1, Lines(width - margins.left() - margins.right(), maxLines_).size()));
  return lines * QFontMetrics(font()).lineSpacing() + margins.top() + margins.bottom();
}

QSize WrappingLabel::sizeHint() const {
  const QFontMetrics metrics(font());
  int natural = 0;
  for (const QString& paragraph : text().split(QLatin1Char('\n')))
    natural = std::max(natural, metrics.horizontalAdvance(paragraph));
  const QMargins margins = contentsMargins();
  // With letters 6 pixels wide on average, the wish lies between 24 and 180: a text of 500 pixels
  // asks for 180 and wraps.
  const int width =
      std::clamp(natural, metrics.averageCharWidth() * kMinimumLetters, metrics.averageCharWidth() * kPreferredLetters) +
      margins.left() + margins.right();
  return {width, heightForWidth(width)};
}

QSize WrappingLabel::minimumSizeHint() const {
  const QFontMetrics metrics(font());
  const QMargins margins = contentsMargins();
  // Room for a single row: a layout may squeeze the label this far, and the text is then elided.
  return {metrics.averageCharWidth() * kMinimumLetters + margins.left() + margins.right(),
          metrics.lineSpacing() + margins.top() + margins.bottom()};
}

void WrappingLabel::paintEvent(QPaintEvent* event) {
  // QFrame's painting, not QLabel's, which would draw the text a second time under these rows.
  QFrame::paintEvent(event);
  QPainter painter(this);
  const QRect inside = contentsRect();
  const QStringList lines = ShownLines();
  const int lineSpacing = QFontMetrics(font()).lineSpacing();
  const int height = static_cast<int>(lines.size()) * lineSpacing;
  int top = inside.top();
  // Rows are drawn one by one, so the block is placed by hand: two rows of 14 in a height of 60
  // start (60 - 28) / 2 = 16 down. The 0 keeps a block that is too tall from starting above the
  // contents.
  if (alignment() & Qt::AlignVCenter) top += std::max(0, (inside.height() - height) / 2);
  if (alignment() & Qt::AlignBottom) top += std::max(0, inside.height() - height);
  const Qt::Alignment across = (alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignTop;
  for (const QString& line : lines) {
    style()->drawItemText(&painter, QRect(inside.left(), top, inside.width(), lineSpacing), static_cast<int>(across),
                          palette(), isEnabled(), line, foregroundRole());
    top += lineSpacing;
  }
}

}  // namespace ui::qt
