// The handheld's own screen: 240 x 320 pixels, touched with a finger or a stylus and
// driven from a keypad. What every window of the graphical client does to stay usable
// there.
#pragma once

#include <QWidget>

namespace ui::qt {

inline constexpr int kScreenWidth = 240;
inline constexpr int kScreenHeight = 320;

// The name of a window's row of buttons, which HideButtonsWhileBlocked hides.
inline constexpr char kButtonRowName[] = "buttons";

// Gives `window` the width `width` and the height its contents need at that width:
// at least `minHeight`, at most `maxHeight`, and never less than it already has (a
// window that shrinks as its texts change moves its buttons under a finger).
void FitToWidth(QWidget& window, int width, int minHeight, int maxHeight);

// Every push button of `window` shows when it has the keyboard's focus, a default
// button too (the platform's style draws a focused default button as an unfocused one).
void ShowKeyboardFocus(QWidget& window);

// While a modal window blocks `window`, the rows of buttons of `window` (widgets named
// kButtonRowName) are hidden, keeping their room: a button that cannot be pressed
// does not offer itself.
void HideButtonsWhileBlocked(QWidget& window);

// Makes `row` a row of buttons: named kButtonRowName, and keeping its room while
// hidden, so that the window does not change under a finger.
void MarkButtonRow(QWidget& row);
// A new, empty row of buttons, laid out from left to right.
QWidget* NewButtonRow(QWidget* parent);

}  // namespace ui::qt
