// The files screen: one row per group that has items, with its size and a check
// box that drives the selection, the total below, "Update" and "Cancel".
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <vector>

#include "updater/engine/updater_doc.h"

class CFilesView : public QWidget {
 public:
  CFilesView(CUpdaterDoc& doc, std::function<void()> onCancel, std::function<void()> onUpdate);

  void FillList();
  // A row changed: takes over the check boxes, recomputes the selection and refills
  // the sizes when a box changed; enables "Update" while a row is ticked.
  void OnItemChanged();

  QTreeWidget* m_list;
  QPushButton* m_btnUpdate;
  QLabel* m_total;
  bool m_bListReady = false;

 private:
  // Rows for the groups with items, in group order; ticked, or as the groups say.
  void AddRows(bool tickAll);

  CUpdaterDoc& m_doc;
  std::vector<CUpdateGroup*> m_rowGroups;
};
