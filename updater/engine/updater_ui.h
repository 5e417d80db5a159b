// What the engine asks of the screens and the application. The graphical and the
// console front ends implement it; tests fake it.
#pragma once

#include <string>

class IUpdaterUi {
 public:
  virtual ~IUpdaterUi() = default;

  // The main screen's hidden version text and its "Product to update:" text.
  virtual void SetVersionText(const std::u16string& text) = 0;
  virtual void SetProductText(const std::u16string& text) = 0;
  // Starts the main screen's one-shot timer that runs the check by itself.
  virtual void StartAutoCheckTimer(int milliseconds) = 0;

  virtual void BeginWaitCursor() = 0;
  virtual void EndWaitCursor() = 0;
};

// Shows the wait cursor for the lifetime of the object.
class WaitCursor {
 public:
  explicit WaitCursor(IUpdaterUi& ui) : ui_(ui) { ui_.BeginWaitCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
  ~WaitCursor() { ui_.EndWaitCursor(); }

 private:
  IUpdaterUi& ui_;
};
