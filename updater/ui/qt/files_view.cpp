#include "updater/ui/qt/files_view.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "updater/ui/files_text.h"
#include "updater/ui/qt/small_screen.h"
#include "updater/ui/qt/text_conversion.h"
#include "updater/ui/qt/wrapping_label.h"
#include "updater/ui/ui_texts.h"

using ui::GroupSizeText;
using ui::SelectedSizeText;
using ui::qt::ToQString;

CFilesView::CFilesView(CUpdaterDoc& doc, std::function<void()> onCancel, std::function<void()> onUpdate)
    : m_doc(doc) {
  setObjectName("filesScreen");
  auto* layout = new QVBoxLayout(this);
  m_list = new QTreeWidget(this);
  m_list->setObjectName("list");
  m_list->setColumnCount(2);
  m_list->setHeaderLabels({ToQString(doc.Strings().Load(IDS_COLUMN_NAME)), ToQString(doc.Strings().Load(IDS_COLUMN_SIZE))});
  m_list->setRootIsDecorated(false);
  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_list->header()->setStretchLastSection(false);
  m_list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  m_list->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  layout->addWidget(m_list, 1);
  auto* totalRow = new QHBoxLayout;
  auto* totalLabel = new QLabel(ToQString(ui::kTotalSizeLabel), this);
  totalLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  totalRow->addWidget(totalLabel, 0, Qt::AlignTop);
  m_total = new ui::qt::WrappingLabel(this);
  m_total->setObjectName("total");
  m_total->setAlignment(Qt::AlignRight | Qt::AlignTop);
  totalRow->addWidget(m_total, 1);
  layout->addLayout(totalRow);
  QWidget* buttons = ui::qt::NewButtonRow(this);
  auto* cancel = new QPushButton(ToQString(ui::kCancelButton), buttons);
  cancel->setObjectName("cancel");
  cancel->setDefault(true);
  m_btnUpdate = new QPushButton(ToQString(ui::kUpdateButton), buttons);
  m_btnUpdate->setObjectName("update");
  buttons->layout()->addWidget(cancel);
  buttons->layout()->addWidget(m_btnUpdate);
  layout->addWidget(buttons);
  connect(cancel, &QPushButton::clicked, this, [onCancel] { onCancel(); });
  connect(m_btnUpdate, &QPushButton::clicked, this, [onUpdate] { onUpdate(); });
  connect(m_list, &QTreeWidget::itemChanged, this, [this] { OnItemChanged(); });
}

void CFilesView::FillList() {
  m_bListReady = false;
  m_doc.ApplySelection();
  {
    const QSignalBlocker quiet(m_list);
    m_list->clear();
    m_rowGroups.clear();
    if (m_doc.m_pGroups)
      for (CUpdateGroup& group : *m_doc.m_pGroups) {
        if (group.m_items.IsEmpty()) continue;
        auto* row = new QTreeWidgetItem(m_list);
        row->setText(0, ToQString(group.m_strLabel));
        // A label wider than its column is elided; the whole of it on a long press.
        row->setToolTip(0, ToQString(group.m_strLabel));
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        row->setCheckState(0, Qt::Checked);
        m_rowGroups.push_back(&group);
      }
  }
  ShowSizes();
  m_btnUpdate->setEnabled(!m_rowGroups.empty());
  m_bListReady = true;
}

void CFilesView::ClearList() {
  m_bListReady = false;
  {
    const QSignalBlocker quiet(m_list);
    m_list->clear();
  }
  m_rowGroups.clear();
  m_total->clear();
  m_btnUpdate->setEnabled(false);
}

void CFilesView::ShowSizes() {
  const QSignalBlocker quiet(m_list);
  for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = m_list->topLevelItem(i);
    // The column is narrow on the device's screen: what the files would weigh whole is
    // in the tooltip.
    const ui::SizeTally size = ui::GroupSize(m_doc, *m_rowGroups[static_cast<size_t>(i)]);
    row->setText(1, QString::fromStdString(ui::GroupSizeCellText(size)));
    row->setToolTip(1, QString::fromStdString(GroupSizeText(size)));
    row->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
  }
  m_total->setText(QString::fromStdString(SelectedSizeText(m_doc)));
}

void CFilesView::OnItemChanged() {
  // Also stops re-entry: the flag stays false while the selection is being taken over.
  if (!m_bListReady) return;
  m_bListReady = false;
  bool anyTicked = false;
  bool changed = false;
  for (int i = m_list->topLevelItemCount() - 1; i >= 0; --i) {
    const int ticked = m_list->topLevelItem(i)->checkState(0) == Qt::Checked ? 1 : 0;
    CUpdateGroup* group = m_rowGroups[static_cast<size_t>(i)];
    anyTicked = anyTicked || ticked;
    // SelectGroup stands left of the || so that it runs for every row; the other way round, the
    // first change would keep the remaining rows from being passed on.
    changed = m_doc.SelectGroup(*group, ticked != 0) || changed;
  }
  // The row that changed is still inside its own change: the rows stay as they are,
  // only their sizes, boxes and the total follow the new selection.
  if (changed) ShowSizes();
  m_btnUpdate->setEnabled(anyTicked);
  m_bListReady = true;
}
