/*
 * Tests the two kinds of record list: one owns its records through unique_ptr, the other only
 * refers to records owned elsewhere.
 */
#include "updater/formats/record_list.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "updater/formats/records.h"

namespace {

TEST(RecordList, ClearingAReferenceListLeavesTheRecordsReachable) {
  CUpdateList items;
  CUpdateGroup group;
  for (int i = 0; i < 3; ++i) {
    auto item = std::make_unique<CUpdateItem>();
    item->m_nSize = i;
    // AddTail on the owning list returns a reference to the stored record, and the group keeps
    // that address.
    group.m_items.AddTail(&items.AddTail(std::move(item)));
  }
  // Were the records deleted here, the loop below would read freed memory instead of summing 0 + 1
  // + 2.
  group.m_items.RemoveAll();
  ASSERT_EQ(items.GetCount(), 3u);
  std::int64_t sum = 0;
  for (const CUpdateItem& item : items) sum += item.m_nSize;
  EXPECT_EQ(sum, 3);
}

TEST(RecordList, WalksBothWaysInInsertionOrder) {
  CFileList list;
  for (const char16_t* name : {u"a", u"b", u"c"}) {
    auto record = std::make_unique<CFileRecord>();
    record->m_strName = name;
    list.AddTail(std::move(record));
  }
  std::u16string forward, backward;
  for (const CFileRecord& r : list) forward += r.m_strName;
  for (auto it = list.rbegin(); it != list.rend(); ++it) backward += it->m_strName;
  EXPECT_EQ(forward, u"abc");
  EXPECT_EQ(backward, u"cba");
}

}  // namespace
