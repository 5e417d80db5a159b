// Records what the engine asks of the screens.
#pragma once

#include <string>
#include <vector>

#include "updater/engine/updater_ui.h"

class FakeUi : public IUpdaterUi {
 public:
  void SetVersionText(const std::u16string& text) override { versionText = text; }
  void SetProductText(const std::u16string& text) override { productText = text; }
  void StartAutoCheckTimer(int milliseconds) override { timers.push_back(milliseconds); }
  void BeginWaitCursor() override { ++waitDepth, ++waitShown; }
  void EndWaitCursor() override { --waitDepth; }

  std::u16string versionText;
  std::u16string productText;
  std::vector<int> timers;
  int waitDepth = 0;
  int waitShown = 0;
};
