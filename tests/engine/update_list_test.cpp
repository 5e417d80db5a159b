/*
 * Checks how a manifest and the installed versions become an update list, and how the group boxes
 * then decide what is selected and what each group's total is. Build runs the steps in the order
 * they need: ParseManifest fills the lists and groups, ReadInstalledVersions gives m_pInstalled,
 * and BuildUpdateList compares the two. Tests then set sizes and boxes and call ApplySelection,
 * which works out item selection and totals afresh. Items point to their group and to dependency
 * records in the manifest's lists, so the update list must not outlive them.
 */
#include <gtest/gtest.h>

#include "tests/engine/engine_fixture.h"
#include "updater/formats/installed_versions.h"
#include "updater/formats/manifest.h"

namespace {

class UpdateList : public EngineTest {
 protected:
  // Loads a manifest and an installed list as the check does, then builds the list.
  bool Build(const std::string& manifest, const std::string& installed) {
    t.Write("Windows/Temp/update.info", manifest);
    doc->ParseManifest();
    t.Write("Program Files/Viewer/version.info", installed);
    doc->m_pInstalled = doc->ReadInstalledVersions(doc->m_strProductDir);
    return doc->BuildUpdateList();
  }
  // Items as "name version new/old kind [group label] selected size".
  std::string Items() {
    // An item without a group prints [], and a closing "deps" marks one that carries dependencies.
    // Sizes show only through Totals.
    std::string out;
    for (const CUpdateItem& item : *doc->m_pUpdateList) {
      out += platform::Narrow(item.m_strName) + " " + platform::Narrow(item.m_strVersion) +
             (item.m_bNew ? " new" : " old") + " k" + std::to_string(item.m_nKind) +
             (item.m_pGroup ? " [" + platform::Narrow(item.m_pGroup->m_strLabel) + "]" : " []") +
             (item.m_bSelected ? " sel" : "") + (item.m_deps.IsEmpty() ? "" : " deps") + "\n";
    }
    return out;
  }
  // The sum covers selected items only, but the count in brackets covers every item the group
  // holds. "Programs=200 (2)" thus means two items, of which the selected ones add up to 200.
  std::string Totals() {
    std::string out;
    for (const CUpdateGroup& g : *doc->m_pGroups)
      out += platform::Narrow(g.m_strLabel) + "=" + std::to_string(g.m_nTotalSize) + " (" +
             std::to_string(g.m_items.GetCount()) + ") ";
    return out;
  }
  CUpdateGroup& Group(size_t index) { return doc->m_pGroups->GetAt(index); }
  void Sizes(std::initializer_list<std::int64_t> sizes) {
    // Takes one size per item in list order. The iterator is not checked against the end, so a
    // test must pass at least as many sizes as the list has items. Totals change only at the next
    // ApplySelection.
    auto size = sizes.begin();
    for (CUpdateItem& item : *doc->m_pUpdateList) item.m_nSize = *size++;
  }
};

// The order matters to Group(index): 0 is Programs (k0), 1 Settings (k1), 2 Forms (k2) and 3 Help
// (k3).
const char* kGroups =
    "<group_bin>\r\n<label>Programs\r\n<group_db>\r\n<label>Settings\r\n"
    "<group_user>\r\n<label>Forms\r\n<group_int>\r\n<label>Help\r\n";

TEST_F(UpdateList, ItemsForMissingAndOlderFilesOnly) {
  // Installed files are matched by name without their folder, so \other\newer.exe counts for
  // newer.exe, and the two copies of twice.cfg give two items. An equal or lower version gives
  // none. Version 1.10 is not newer than 1.9, so the digits after the dot are not compared as the
  // whole numbers 10 and 9. A file that is not installed gets an item however low its version.
  EXPECT_TRUE(Build(std::string(kGroups) +
                        "<bin>same.exe 1.20\r\n"
                        "<bin>lower.exe 1.00\r\n"
                        "<bin>numeric.exe 1.10\r\n"
                        "<bin>newer.exe 1.21\r\n"
                        "<bin>absent.exe 0.01\r\n"
                        "<cvr>help.hlp 2.00 help.cab newer.exe 1.21\r\n"
                        "<usr>form.tpl 0.10\r\n"
                        "<cfg>twice.cfg 2.00 newer.exe 1.21\r\n",
                    "<FILE>same.exe\t1.20\r\n<FILE>lower.exe\t1.20\r\n<FILE>numeric.exe\t1.9\r\n"
                    "<FILE>\\other\\newer.exe\t1.20\r\n<FILE>help.hlp\t1.00\r\n"
                    "<FILE>a\\twice.cfg\t1.00\r\n<FILE>b\\twice.cfg\t1.50\r\n"));
  // Order: bin, cfg, usr, cvr entries, each in list order.
  EXPECT_EQ(Items(),
            "newer.exe 1.21 old k0 [Programs] sel\n"
            "absent.exe 0.01 new k0 [Programs] sel\n"
            "twice.cfg 2.00 old k1 [Settings] sel deps\n"
            "twice.cfg 2.00 old k1 [Settings] sel deps\n"
            "form.tpl 0.10 new k2 [Forms] sel\n"
            "help.hlp 2.00 old k3 [Help] sel deps\n");
  // A cvr entry names the file to fetch after its version, so help.hlp comes from help.cab.
  EXPECT_EQ(doc->m_pUpdateList->GetTail().m_strServerFile, u"help.cab");
  EXPECT_EQ(Totals(), "Programs=0 (2) Settings=0 (2) Forms=0 (1) Help=0 (1) ");
}

TEST_F(UpdateList, NothingNewGivesFalseAndEmptyInstalledMakesEverythingNew) {
  EXPECT_FALSE(Build(std::string(kGroups) + "<bin>a.exe 1.00\r\n", "<FILE>a.exe\t1.00\r\n"));
  // With nothing new the list is still made, only empty, so callers must not take a non-null
  // m_pUpdateList as a sign of updates.
  EXPECT_TRUE(doc->m_pUpdateList->IsEmpty());
  EXPECT_TRUE(Build(std::string(kGroups) + "<bin>a.exe 1.00\r\n<usr>b.dat 1.00\r\n", ""));
  EXPECT_EQ(Items(), "a.exe 1.00 new k0 [Programs] sel\nb.dat 1.00 new k2 [Forms] sel\n");
}

TEST_F(UpdateList, ItemsJoinTheFirstGroupOfTheirKind) {
  // Two labels under one group_bin make two groups of the same kind, and the second gets no items.
  // No group_db is given, so c.cfg has no group; it still starts out selected, until
  // ApplySelection runs.
  Build("<group_bin>\r\n<label>First\r\n<label>Second\r\n<bin>a.exe 1.00\r\n<cfg>c.cfg 1.00\r\n", "");
  EXPECT_EQ(Items(), "a.exe 1.00 new k0 [First] sel\nc.cfg 1.00 new k1 [] sel\n");
  EXPECT_EQ(Totals(), "First=0 (1) Second=0 (0) ");
}

TEST_F(UpdateList, ClearingABoxDropsItsItemsButNotWhatASelectedItemNeeds) {
  Build(std::string(kGroups) +
            "<bin>viewer.exe 1.20\r\n"
            "<bin>viewer.dll 1.20\r\n"
            "<cfg>viewer.cfg 0.03 viewer.exe 1.20\r\n"
            "<usr>form.tpl 0.10 viewer.dll 1.20 missing.dll 1.00\r\n",
        "<FILE>viewer.exe\t1.10\r\n<FILE>viewer.dll\t1.10\r\n<FILE>viewer.cfg\t0.01\r\n<FILE>form.tpl\t0.01\r\n");
  Sizes({1000, 200, 30, 4});
  doc->ApplySelection();
  EXPECT_EQ(Totals(), "Programs=1200 (2) Settings=30 (1) Forms=4 (1) Help=0 (0) ");

  // Writing the box directly changes neither items nor totals; ApplySelection has to follow.
  // SelectGroup does both.
  Group(0).m_bSelected = 0;  // Programs cleared: the cfg and the form still need both
  doc->ApplySelection();
  EXPECT_EQ(Totals(), "Programs=1200 (2) Settings=30 (1) Forms=4 (1) Help=0 (0) ");

  Group(1).m_bSelected = 0;  // Settings cleared too: only the form's need remains
  doc->ApplySelection();
  // With viewer.cfg unselected nothing needs viewer.exe any more, so its 1000 leaves the total.
  // The form still needs viewer.dll, so Programs falls from 1200 to 200. The form's other need,
  // missing.dll, is not on the list and has no effect.
  EXPECT_EQ(Items(),
            "viewer.exe 1.20 old k0 [Programs]\n"
            "viewer.dll 1.20 old k0 [Programs] sel\n"
            "viewer.cfg 0.03 old k1 [Settings] deps\n"
            "form.tpl 0.10 old k2 [Forms] sel deps\n");
  EXPECT_EQ(Totals(), "Programs=200 (2) Settings=0 (1) Forms=4 (1) Help=0 (0) ");
}

TEST_F(UpdateList, SelectingAGroupAppliesTheSelectionAtOnce) {
  Build(std::string(kGroups) + "<bin>viewer.exe 1.20\r\n<usr>form.tpl 0.10\r\n",
        "<FILE>viewer.exe\t1.10\r\n<FILE>form.tpl\t0.01\r\n");
  Sizes({1000, 4});
  doc->ApplySelection();
  // No ApplySelection after these: the named operation keeps items and totals in step.
  EXPECT_TRUE(doc->SelectGroup(Group(0), false));
  EXPECT_EQ(Items(), "viewer.exe 1.20 old k0 [Programs]\nform.tpl 0.10 old k2 [Forms] sel\n");
  EXPECT_EQ(Totals(), "Programs=0 (1) Settings=0 (0) Forms=4 (1) Help=0 (0) ");
  EXPECT_FALSE(doc->SelectGroup(Group(0), false));  // a box that did not change
  EXPECT_TRUE(doc->SelectGroup(Group(0), true));
  EXPECT_EQ(Totals(), "Programs=1000 (1) Settings=0 (0) Forms=4 (1) Help=0 (0) ");
}

TEST_F(UpdateList, PullInNeedsAnOlderInstalledFileAndRunsOnceInListOrder) {
  // x.usr needs y.cfg 2.00 (installed 1.00: pulled in) and z.exe (not installed:
  // nothing, though the list offers it). y.cfg needs d.exe 2.00, but y.cfg stands
  // before x.usr, so the one pass has gone by when y.cfg becomes selected.
  Build(std::string(kGroups) +
            "<bin>d.exe 2.00\r\n"
            "<bin>z.exe 1.00\r\n"
            "<cfg>y.cfg 2.00 d.exe 2.00\r\n"
            "<usr>x.usr 2.00 y.cfg 2.00 z.exe 1.00\r\n",
        "<FILE>d.exe\t1.00\r\n<FILE>y.cfg\t1.00\r\n<FILE>x.usr\t1.00\r\n");
  Sizes({1, 2, 10, 100});
  for (size_t g = 0; g < 4; ++g) Group(g).m_bSelected = g == 2;  // only Forms
  doc->ApplySelection();
  EXPECT_EQ(Items(),
            "d.exe 2.00 old k0 [Programs]\n"
            "z.exe 1.00 new k0 [Programs]\n"
            "y.cfg 2.00 old k1 [Settings] sel deps\n"
            "x.usr 2.00 old k2 [Forms] sel deps\n");
  // Settings counts 10 although its box is cleared, because y.cfg was pulled in. A second pass
  // would also select d.exe and make Programs 1.
  EXPECT_EQ(Totals(), "Programs=0 (2) Settings=10 (1) Forms=100 (1) Help=0 (0) ");
}

// The counterpart of the single pass above: b.cfg selects a.exe, which stands after it, so the
// pass still reaches a.exe and selects d.exe for it. All three count: 1, 10 and 1000.
TEST_F(UpdateList, AnItemPulledInLaterInTheListBringsItsOwnNeeds) {
  Build(std::string(kGroups) +
            "<bin>d.exe 2.00\r\n"
            "<cfg>b.cfg 2.00 a.exe 2.00\r\n"
            "<cvr>a.exe 2.00 a.cab d.exe 2.00\r\n",
        "<FILE>a.exe\t1.00\r\n<FILE>b.cfg\t1.00\r\n<FILE>d.exe\t1.00\r\n");
  Sizes({1, 10, 1000});
  for (size_t g = 0; g < 4; ++g) Group(g).m_bSelected = g == 1;  // only Settings
  doc->ApplySelection();
  EXPECT_EQ(Totals(), "Programs=1 (1) Settings=10 (1) Forms=0 (0) Help=1000 (1) ");
}

TEST_F(UpdateList, WhileTheClientUpdatesItselfEveryGroupedItemIsSelected) {
  Build("<group_bin>\r\n<label>Programs\r\n<bin>updater.exe 0.02\r\n<cfg>outside.cfg 0.02\r\n", "");
  Sizes({5, 7});
  Group(0).m_bSelected = 0;
  doc->m_bUpdatingUpdater = 1;
  doc->ApplySelection();
  // An item that no group holds is never fetched, so it is never selected either.
  EXPECT_EQ(Items(), "updater.exe 0.02 new k0 [Programs] sel\noutside.cfg 0.02 new k1 []\n");
  EXPECT_EQ(Totals(), "Programs=5 (1) ");
  // The override left the box itself alone: it is still cleared, so updater.exe loses its
  // selection as soon as the flag is off.
  doc->m_bUpdatingUpdater = 0;
  doc->ApplySelection();
  EXPECT_EQ(Items(), "updater.exe 0.02 new k0 [Programs]\noutside.cfg 0.02 new k1 []\n");
}

// helper.dll is installed and older, which would normally pull it in. The missing group is all
// that stops it, so the total is the 7 of a.cfg alone.
TEST_F(UpdateList, ADependencyNeverPullsInAnItemThatNoGroupHolds) {
  Build("<group_db>\r\n<label>Settings\r\n<bin>helper.dll 0.02\r\n<cfg>a.cfg 0.02 helper.dll 0.02\r\n",
        "<FILE>helper.dll\t0.01\r\n");
  Sizes({5, 7});
  Group(0).m_bSelected = 1;
  doc->ApplySelection();
  EXPECT_EQ(Items(), "helper.dll 0.02 old k0 []\na.cfg 0.02 new k1 [Settings] sel deps\n");
  EXPECT_EQ(Totals(), "Settings=7 (1) ");
}

TEST_F(UpdateList, CancelCutsTheBuildShort) {
  doc->m_bCancel = 1;
  // Cancelling gives the same false and the same empty list as having nothing to update, so a
  // caller must look at m_bCancel to tell them apart.
  EXPECT_FALSE(Build(std::string(kGroups) + "<bin>a.exe 1.00\r\n", ""));
  EXPECT_TRUE(doc->m_pUpdateList->IsEmpty());
}

}  // namespace

namespace {

// A new manifest replaces the catalogue whole: the update list built from the old one,
// whose items point into the old lists, goes with them, and the new groups start empty.
// Dropping the update list keeps the lists and groups, which the next build uses.
TEST_F(UpdateList, ANewManifestTakesTheOldUpdateListWithIt) {
  ASSERT_TRUE(Build(std::string(kGroups) + "<bin>a.exe 1.00\r\n<cfg>a.cfg 1.00 a.exe 1.00\r\n", ""));
  t.Write("Windows/Temp/update.info", std::string(kGroups) + "<cfg>b.cfg 2.00 b.exe 2.00\r\n");
  doc->ParseManifest();
  EXPECT_EQ(doc->m_pUpdateList, nullptr);
  EXPECT_EQ(Totals(), "Programs=0 (0) Settings=0 (0) Forms=0 (0) Help=0 (0) ");

  ASSERT_TRUE(doc->BuildUpdateList());
  EXPECT_EQ(Items(), "b.cfg 2.00 new k1 [Settings] sel deps\n");
  const CFileRecord* dep = doc->m_pUpdateList->GetHead().m_deps.GetAt(0);
  EXPECT_EQ(dep->m_strName, u"b.exe");
  // The item points at the very record in m_pCfgList and holds no copy. Freeing or rebuilding that
  // list while the update list lives would leave the pointer dangling.
  EXPECT_EQ(dep, &doc->m_pCfgList->GetHead().m_deps.GetHead());

  // Groups hold pointers to the items, so releasing the list must empty the groups as well. The
  // counts of 0 below show it, and the next build then adds b.cfg once and not twice.
  doc->ReleaseUpdateList();
  EXPECT_EQ(doc->m_pUpdateList, nullptr);
  EXPECT_EQ(Totals(), "Programs=0 (0) Settings=0 (0) Forms=0 (0) Help=0 (0) ");
  ASSERT_EQ(doc->m_pCfgList->GetCount(), 1u);
  ASSERT_TRUE(doc->BuildUpdateList());
  EXPECT_EQ(Items(), "b.cfg 2.00 new k1 [Settings] sel deps\n");
}

}  // namespace
