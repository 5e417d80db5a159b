// Runs the engine's workers on their real threads behind fake dialogs.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "tests/engine/fake_ui.h"
#include "updater/engine/updater_doc.h"

inline int RunCheckWorker(CUpdaterDoc& doc) {
  auto dialog = std::make_unique<FakeCheckDialog>();
  FakeCheckDialog* fake = dialog.get();
  doc.m_pCheckDlg = std::move(dialog);
  std::thread worker(CheckThreadProc, nullptr);
  const int result = fake->WaitForEnd();
  worker.join();
  return result;
}

// Starts the download worker; the caller waits for the dialog's end and joins.
inline std::thread StartDownloadWorker(CUpdaterDoc& doc, FakeDownloadDialog*& fake,
                                       std::function<void()> atGroupProgress = {}) {
  auto dialog = std::make_unique<FakeDownloadDialog>();
  dialog->atGroupProgress = std::move(atGroupProgress);
  fake = dialog.get();
  doc.m_pDownloadDlg = std::move(dialog);
  return std::thread(DownloadThreadProc, nullptr);
}
