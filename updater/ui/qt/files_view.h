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

  // Rows for the groups with items, in group order, every one ticked.
  void FillList();
  // Drops the rows, for a document whose update list is gone.
  void ClearList();
  // A row changed: takes over the check boxes, recomputes the selection and shows
  // the new sizes when a box changed; enables "Update" while a row is ticked. The
  // rows themselves stay: the one that changed is still in use when this runs.
  void OnItemChanged();

 private:
  QTreeWidget* m_list;       // "list"
  QPushButton* m_btnUpdate;  // "update"
  QLabel* m_total;           // "total", wrapped where it is long
  bool m_bListReady = false;
  // Each row's size and the total, from the groups as they are now.
  void ShowSizes();

  CUpdaterDoc& m_doc;
  std::vector<CUpdateGroup*> m_rowGroups;
};
