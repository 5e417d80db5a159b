// The graphical client on real widgets: a loopback server, a device folder, and the
// buttons clicked as a user clicks them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTimer>
#include <map>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "tests/support/patched_file.h"
#include "tests/support/temp_device.h"
#include "tests/support/test_http_server.h"
#include "updater/engine/engine_error.h"
#include "updater/resources/byte_size.h"
#include "updater/ui/exit_status.h"
#include "updater/ui/qt/progress_dialogs.h"
#include "updater/ui/qt/qt_front_end.h"
#include "updater/ui/qt/wrapping_label.h"

// Texts in the failure messages of the tests below.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

using Mode = TestHttpServer::Mode;
// Server folders of the client itself and of the product. File names are appended straight to
// them, so the closing slash is needed.
const std::string kClient = "/auto_update/DI2003_vudazid_Ode_300/";
const std::string kViewer = "/auto_update/Viewer/";

// Runs `action` on the modal dialog of that object name as soon as it is shown.
void WhenModal(const char* objectName, std::function<void(QWidget*)> action) {
  // A click that opens a modal dialog does not return until the dialog ends, so the action has to
  // be queued before the click. The timer fires inside the dialog's own event loop. The lambda
  // copies its captures because this function has long returned by then; objectName is kept as a
  // pointer and has to outlive the wait, as a literal does.
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, objectName, action] {
    QWidget* modal = QApplication::activeModalWidget();
    // With no dialog yet, or another one in front, the timer keeps polling.
    if (!modal || modal->objectName() != objectName) return;
    // Stopped before the action, which may run an event loop itself and would then be entered a
    // second time. The timer is deleted later because this lambda belongs to it and is still
    // running.
    timer->stop();
    timer->deleteLater();
    action(modal);
  });
  timer->start(5);
}

class QtClient : public ::testing::Test {
 public:
  void SetUp() override {
    t.MakeFolder("Windows/Temp");
    t.Write("Program Files/Updater/version.info", "<VER>0.01\r\n<FILE>updater.exe\t0.01\r\n");
    // The product's viewer.exe is older than the server's 1.20 and viewer.cfg is not listed at
    // all, so a check finds both. The client's own version equals the server's and is passed over.
    t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n");
    t.Write("Program Files/Viewer/viewer.exe", "old");
    server.SetFile(kClient + "update.info", "<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.01\r\n");
    // Three groups: Programs with one file, Settings with a file that depends on viewer.exe 1.20,
    // and Forms with nothing in it.
    Manifest("<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n<group_db>\r\n<label>Settings\r\n"
             "<cfg>viewer.cfg 0.01 viewer.exe 1.20\r\n<group_user>\r\n<label>Forms\r\n");
    // Each file has 1536 bytes and reads as 1.5 KB, but both together are 3072 bytes and read as
    // 3.1 KB: the total is rounded from the bytes, not added up from the rounded rows.
    server.SetFile(kViewer + "viewer.exe", std::string(1536, 'v'));
    server.SetFile(kViewer + "viewer.cfg", std::string(1536, 'c'));
  }
  void Manifest(const std::string& text) { server.SetFile(kViewer + "update.info", text); }

  void Start() {
    engine::DocumentOptions options;
    options.timing = {0, 0, 0, 0};
    doc = std::make_unique<CUpdaterDoc>(t.device(), strings, ui, u"-app=Viewer -path=\\Program Files\\Viewer",
                                        std::move(options));
    ui.Attach(*doc);
    ASSERT_TRUE(doc->OnNewDocument());
    ui.frame().show();
  }
  void TearDown() override {
    server.ReleaseHeld();
    ui.Detach();
  }
  CMainFrame& frame() { return ui.frame(); }
  // Screens and their widgets, found by object name as a user's eye finds them by
  // their place: a widget missing from its screen fails the test.
  QWidget* Screen(const char* name) {
    QWidget* screen = frame().findChild<QWidget*>(name);
    if (!screen) ADD_FAILURE() << "no screen " << name;
    return screen;
  }
  template <class Widget>
  Widget* Find(const char* screen, const char* name) {
    QWidget* parent = Screen(screen);
    Widget* widget = parent ? parent->findChild<Widget*>(name) : nullptr;
    if (!widget) ADD_FAILURE() << screen << " has no " << name;
    return widget;
  }
  QString Text(const char* screen, const char* name) {
    const QLabel* label = Find<QLabel>(screen, name);
    return label ? label->text() : QString("<missing>");
  }
  bool Shown(const char* screen, const char* name) {
    const QWidget* widget = Find<QWidget>(screen, name);
    return widget && widget->isVisibleTo(Screen(screen));
  }
  bool Enabled(const char* screen, const char* name) {
    const QWidget* widget = Find<QWidget>(screen, name);
    return widget && widget->isEnabled();
  }
  QPushButton* Button(QWidget* screen, const char* name) {
    return screen ? screen->findChild<QPushButton*>(name) : nullptr;
  }
  void Click(QWidget* screen, const char* name) {
    QPushButton* button = Button(screen, name);
    ASSERT_NE(button, nullptr) << name;
    button->click();
  }
  QTreeWidget& List() {
    QTreeWidget* list = Find<QTreeWidget>("filesScreen", "list");
    if (!list) throw std::runtime_error("the files screen has no list");
    return *list;
  }
  // A click on the check box of a row, where the view's style draws it.
  void ClickBox(int row) {
    QTreeWidget& list = List();
    const QModelIndex index = list.model()->index(row, 0);
    QStyleOptionViewItem option;
    option.initFrom(list.viewport());
    option.rect = list.visualRect(index);
    option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
    option.text = index.data().toString();
    option.checkState = index.data(Qt::CheckStateRole).value<Qt::CheckState>();
    const QRect box = list.style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, &list);
    ASSERT_TRUE(list.viewport()->rect().contains(box.center())) << "row " << row << " is not on screen";
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, box.center());
  }
  void ToggleRowsAndSeeSizesTotalAndTheUpdateButton(const std::function<void(int)>& toggle);
  QString Row(int i) { return List().topLevelItem(i)->text(0) + " " + List().topLevelItem(i)->text(1); }
  // Where the frame stands is the device's screen.
  QRect DeviceScreen() { return QRect(frame().geometry().topLeft(), QSize(240, 320)); }
  static QRect OnScreen(const QWidget* widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); }
  // The focused button looks other than when the focus is elsewhere.
  static bool FocusShows(QPushButton* button) {
    button->setFocus(Qt::TabFocusReason);
    const QImage focused = button->grab().toImage();
    button->clearFocus();
    const bool differs = focused != button->grab().toImage();
    button->setFocus(Qt::TabFocusReason);
    return differs;
  }

  // The order of construction counts: strings takes the server's address, and doc is built on the
  // device, the strings and the front end, so it comes last and goes first.
  TestHttpServer server;
  TempDevice t;
  StringTable strings{server.address()};
  ui::qt::QtFrontEnd ui;
  std::unique_ptr<CUpdaterDoc> doc;
};

TEST_F(QtClient, FromCheckUpdatesToTheResult) {
  Start();
  EXPECT_EQ(frame().windowTitle(), "updater");
  EXPECT_EQ(Text("mainScreen", "product"), "Viewer");
  Click(Screen("mainScreen"), "checkUpdates");
  ASSERT_EQ(frame().CurrentScreen(), SCREEN_FILES);
  // Two groups with items; Forms has none and gets no row.
  ASSERT_EQ(List().topLevelItemCount(), 2);
  EXPECT_EQ(Row(0), "Programs 1.5 KB");
  EXPECT_EQ(Row(1), "Settings 1.5 KB");
  EXPECT_EQ(Text("filesScreen", "total"), "3.1 KB");

  Click(Screen("filesScreen"), "update");
  ASSERT_EQ(frame().CurrentScreen(), SCREEN_DONE);
  EXPECT_EQ(Text("doneScreen", "message"), "Application was successfully updated.");
  EXPECT_TRUE(Shown("doneScreen", "quit"));
  EXPECT_FALSE(Shown("doneScreen", "reset"));
  // The download's summary under the result.
  EXPECT_TRUE(Text("doneScreen", "detail").startsWith("Downloaded 3.1 KB in "))
      << Text("doneScreen", "detail").toStdString();
  EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), std::string(1536, 'v'));
}

// Without a key the main screen's status line says that updates are not verified, on
// every run and without a box to click away; once a key is there it says nothing.
TEST_F(QtClient, TheMainScreenSaysWhenUpdatesAreNotVerified) {
  Start();
  auto* notice = Screen("mainScreen")->findChild<QLabel*>("trustNotice");
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text(), "Updates are not verified: the updater's folder holds no update.pub.");
  EXPECT_TRUE(notice->isVisibleTo(Screen("mainScreen")));
  EXPECT_EQ(frame().CurrentScreen(), SCREEN_MAIN);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  // The presence of the file is enough to silence the notice: its content is no key, and opening
  // the document does not read it.
  t.Write("Program Files/Updater/update.pub", "untrusted comment: read by the check, not at start-up\n");
  // Opening the document again updates the same label, so the pointer taken above stays valid.
  ASSERT_TRUE(doc->OnNewDocument());
  EXPECT_EQ(notice->text(), "");
  EXPECT_FALSE(notice->isVisibleTo(Screen("mainScreen")));
}

// A row's check box toggled as a user toggles it, by mouse or keyboard: the rows
// must survive their own change and the cursor must stay where it was.
void QtClient::ToggleRowsAndSeeSizesTotalAndTheUpdateButton(const std::function<void(int)>& toggle) {
  // Shared by the mouse and the keyboard test, which differ just in how they toggle a row. The
  // steps go from both rows ticked to the first off, both off, and the second on again.
  Start();
  Click(Screen("mainScreen"), "checkUpdates");
  ASSERT_EQ(List().topLevelItemCount(), 2);
  // Kept to compare addresses: a list that is filled anew on a change would have other items, even
  // if they read the same.
  QTreeWidgetItem* first = List().topLevelItem(0);

  // Unticking Programs: its size stays, the cfg of Settings still needs viewer.exe 1.20.
  toggle(0);
  EXPECT_EQ(List().topLevelItem(0), first) << "the rows were rebuilt";
  EXPECT_EQ(Row(0), "Programs 1.5 KB");
  EXPECT_EQ(List().topLevelItem(0)->checkState(0), Qt::Unchecked);
  EXPECT_TRUE(Enabled("filesScreen", "update"));

  toggle(1);
  EXPECT_EQ(List().topLevelItem(1)->checkState(0), Qt::Unchecked);
  // Unticked rows keep their sizes; nothing is left to download.
  EXPECT_EQ(Row(0), "Programs 1.5 KB");
  EXPECT_EQ(Row(1), "Settings 1.5 KB");
  EXPECT_EQ(Text("filesScreen", "total"), "0 B");
  EXPECT_FALSE(Enabled("filesScreen", "update"));

  // With Settings alone ticked the total is back at 3.1 KB and not 1.5 KB, since viewer.cfg brings
  // the viewer.exe it depends on with it: 1536 + 1536 = 3072 bytes.
  toggle(1);
  EXPECT_EQ(List().topLevelItem(0)->checkState(0), Qt::Unchecked);
  EXPECT_EQ(List().topLevelItem(1)->checkState(0), Qt::Checked);
  EXPECT_TRUE(Enabled("filesScreen", "update"));
  EXPECT_EQ(Text("filesScreen", "total"), "3.1 KB");
}

TEST_F(QtClient, ClickingCheckBoxesDrivesSizesTotalAndTheUpdateButton) {
  ToggleRowsAndSeeSizesTotalAndTheUpdateButton([this](int row) { ClickBox(row); });
}

TEST_F(QtClient, SpaceTogglesTheRowUnderTheCursorAndTheCursorStays) {
  // The row where the cursor should be, or -1 before the first key. It is carried from one toggle
  // to the next and not set anew, so a cursor that a toggle has moved shows up in the assertion
  // below.
  int cursor = -1;
  ToggleRowsAndSeeSizesTotalAndTheUpdateButton([&](int row) {
    QTreeWidget& list = List();
    if (cursor < 0) {
      QTest::keyClick(&list, Qt::Key_Home);
      cursor = 0;
    }
    // At most one of the two loops runs. When the same row is toggled twice in a row neither does,
    // and the space key alone has to reach it.
    for (; cursor < row; ++cursor) QTest::keyClick(&list, Qt::Key_Down);
    for (; cursor > row; --cursor) QTest::keyClick(&list, Qt::Key_Up);
    ASSERT_EQ(list.currentItem(), list.topLevelItem(row)) << "the cursor left row " << row;
    QTest::keyClick(&list, Qt::Key_Space);
  });
  EXPECT_EQ(List().currentItem(), List().topLevelItem(1));
}

TEST_F(QtClient, TheFilesScreenShowsSizesPastFourGiB) {
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  Manifest("<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n<bin>viewer.dat 1.00\r\n"
           "<group_db>\r\n<label>Settings\r\n<cfg>viewer.cfg 0.01\r\n");
  // Either file is below 4 GiB, but their sum, 5 GiB + 4 bytes, is not. It reads as 5.4 GB; cut to
  // 32 bits it would be 1 GiB + 4 bytes and read as 1.1 GB.
  server.Set(kViewer + "viewer.exe", TestHttpServer::Generated(3 * kGiB + 1));
  server.Set(kViewer + "viewer.dat", TestHttpServer::Generated(2 * kGiB + 3));
  Start();
  Click(Screen("mainScreen"), "checkUpdates");
  ASSERT_EQ(List().topLevelItemCount(), 2);
  EXPECT_EQ(Row(0), "Programs 5.4 GB");
  EXPECT_EQ(Row(1), "Settings 1.5 KB");
  EXPECT_EQ(Text("filesScreen", "total"), "5.4 GB");  // 5 GiB + 1540 bytes
}

// What travels: a file patched from the installed one counts its patch, and its row
// says so; a size the server did not say is unknown; the summary counts what arrived.
TEST_F(QtClient, TheFilesScreenAndTheSummaryCountWhatTravels) {
  const PatchedFile file;
  ASSERT_FALSE(file.patch.empty());
  const auto patchSize = static_cast<std::int64_t>(file.patch.size());
  t.Write("Program Files/Viewer/viewer.exe", file.before);
  Manifest("<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n<group_db>\r\n<label>Settings\r\n"
           "<cfg>viewer.cfg 0.01\r\n<group_int>\r\n<label>Help\r\n<cvr>viewer.hlp 2.00 viewerhlp.cab\r\n" +
           file.ManifestLines());
  server.SetFile(kViewer + "viewer.exe", file.after);
  server.SetFile(kViewer + file.patchName, file.patch);
  server.SetFile(kViewer + "viewer.hlp", "help");
  server.Queue(kViewer + "viewer.hlp", {404, "", Mode::Normal});  // no size for the check
  Start();
  Click(Screen("mainScreen"), "checkUpdates");
  ASSERT_EQ(List().topLevelItemCount(), 3);
  EXPECT_EQ(Row(0), QString::fromStdString("Programs " + HumanBytes(patchSize) + " (patched)"));
  EXPECT_EQ(List().topLevelItem(0)->toolTip(1), QString::fromStdString(HumanBytes(patchSize) + " (patched, files 1.0 MB)"));
  EXPECT_EQ(Row(1), "Settings 1.5 KB");
  EXPECT_EQ(Row(2), "Help unknown");
  EXPECT_EQ(Text("filesScreen", "total"), QString::fromStdString(HumanBytes(patchSize + 1536) + " + unknown"));

  Click(Screen("filesScreen"), "update");
  ASSERT_EQ(frame().CurrentScreen(), SCREEN_DONE);
  EXPECT_TRUE(Text("doneScreen", "detail").startsWith(QString::fromStdString("Downloaded " + HumanBytes(patchSize + 1536 + 4) + " in ")))
      << Text("doneScreen", "detail").toStdString();
  EXPECT_TRUE(t.Read("Program Files/Viewer/viewer.exe") == file.after);
}

TEST_F(QtClient, CancelInTheCheckDialogKeepsTheMainScreen) {
  server.Set(kViewer + "update.info", {200, "<bin>viewer.exe 1.20\r\n", Mode::Held});
  Start();
  // Written after Start, so that its removal is the work of the cancelled check and not of the
  // opening of the document.
  t.Write("Windows/Temp/leftover", "x");
  WhenModal("checkDialog", [&](QWidget* dialog) {
    // Waiting for the request makes sure that the cancel meets a check under way. The server holds
    // the answer back, so the check cannot end by itself first.
    server.WaitUntilHeld(kViewer + "update.info");
    dialog->findChild<QPushButton*>("cancel")->click();
  });
  Click(Screen("mainScreen"), "checkUpdates");
  EXPECT_EQ(frame().CurrentScreen(), SCREEN_MAIN);
  EXPECT_EQ(doc->m_bCancel, 1);
  EXPECT_FALSE(t.Exists("Windows/Temp/leftover"));
}

// The dialog's Cancel is where a finger reaches it, whatever the group's label, and
// the files screen under the dialog offers no buttons that could do nothing.
TEST_F(QtClient, CancelInTheDownloadDialogKeepsTheFilesScreen) {
  Manifest("<group_bin>\r\n<label>Forms and templates for the field team\r\n<bin>viewer.exe 1.20\r\n");
  Start();
  frame().move(0, 0);
  Click(Screen("mainScreen"), "checkUpdates");
  server.Set(kViewer + "viewer.exe", {200, std::string(1536, 'v'), Mode::Held});
  WhenModal("downloadDialog", [&](QWidget* dialog) {
    server.WaitUntilHeld(kViewer + "viewer.exe");
    QPushButton* cancel = dialog->findChild<QPushButton*>("cancel");
    QApplication::processEvents();  // the dialog's texts are shown
    EXPECT_TRUE(DeviceScreen().contains(OnScreen(cancel)))
        << "Cancel stands at " << OnScreen(cancel).x() << "," << OnScreen(cancel).y();
    EXPECT_FALSE(Button(Screen("filesScreen"), "cancel")->isVisible());
    EXPECT_FALSE(Button(Screen("filesScreen"), "update")->isVisible());
    cancel->click();
  });
  Click(Screen("filesScreen"), "update");
  EXPECT_EQ(frame().CurrentScreen(), SCREEN_FILES);
  EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), "old");
  EXPECT_TRUE(Shown("filesScreen", "cancel"));
  EXPECT_TRUE(Shown("filesScreen", "update"));
}

TEST_F(QtClient, RetryAfterAFailedDownloadShowsTheBoxesAsLeft) {
  Start();
  Click(Screen("mainScreen"), "checkUpdates");
  ASSERT_EQ(frame().CurrentScreen(), SCREEN_FILES);
  server.Set(kViewer + "viewer.cfg", {200, "", Mode::Drop});
  // Unticking Programs still leaves Settings to download, so the update runs into the dropped
  // viewer.cfg, and the boxes differ from their state after a check. That makes it visible whether
  // Retry restores them or fills the list anew.
  ClickBox(0);
  ASSERT_EQ(List().topLevelItem(0)->checkState(0), Qt::Unchecked);
  Click(Screen("filesScreen"), "update");
  ASSERT_EQ(frame().CurrentScreen(), SCREEN_ERROR);
  // A dropped connection is the network's failure, not a missing file.
  EXPECT_EQ(Text("errorScreen", "message"),
            QString::fromStdString("Error, the network connection failed while downloading http://" +
                                   server.address() + kViewer + "viewer.cfg."));
  Click(Screen("errorScreen"), "retry");
  ASSERT_EQ(frame().CurrentScreen(), SCREEN_FILES);
  EXPECT_EQ(List().topLevelItem(0)->checkState(0), Qt::Unchecked);
  EXPECT_EQ(List().topLevelItem(1)->checkState(0), Qt::Checked);
}

// The error screen says what failed under its message, and writes it to the error
// output as the console does.
TEST_F(QtClient, ErrorRetryReturnsToTheMainScreen) {
  server.Set(kViewer + "update.info", {404, "", Mode::Normal});
  Start();
  ::testing::internal::CaptureStderr();
  Click(Screen("mainScreen"), "checkUpdates");
  // The capture ends before the assertions: one that failed earlier would leave the test with the
  // error output still redirected.
  const std::string errorOutput = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(frame().CurrentScreen(), SCREEN_ERROR);
  EXPECT_EQ(Text("errorScreen", "message"), "Error, file on server not found.");
  const std::string detail = "http://" + server.address() + kViewer + "update.info: HTTP 404";
  EXPECT_EQ(Text("errorScreen", "detail").toStdString(), detail);
  EXPECT_TRUE(Shown("errorScreen", "detail"));
  EXPECT_NE(errorOutput.find("updater.exe: " + detail + "\n"), std::string::npos) << errorOutput;
  Click(Screen("errorScreen"), "retry");
  EXPECT_EQ(frame().CurrentScreen(), SCREEN_MAIN);
}

// After the retries, what failed the last try is the detail, not only that it failed.
TEST_F(QtClient, TheErrorScreensDetailSaysTheLastTrysCause) {
  server.Set(kViewer + "update.info", {503, "busy", Mode::Normal});
  Start();
  ::testing::internal::CaptureStderr();
  Click(Screen("mainScreen"), "checkUpdates");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(frame().CurrentScreen(), SCREEN_ERROR);
  EXPECT_EQ(Text("errorScreen", "detail").toStdString(),
            "http://" + server.address() + kViewer + "update.info: HTTP 503 (failed after 3 tries)");
}

// The application-running screen keeps its text and names the program to close.
TEST_F(QtClient, TheApplicationRunningScreenNamesTheProgram) {
  Start();
  // The failure is reported first, because the screen takes its detail line from it when it is
  // shown.
  doc->ReportError(engine::Failure(platform::ErrorKind::Busy, u"", "viewer.exe is running"));
  doc->ShowAppRunningScreen();
  ASSERT_EQ(frame().CurrentScreen(), SCREEN_APP_RUNNING);
  EXPECT_EQ(Text("appRunningScreen", "message"), "Application is still running");
  EXPECT_EQ(Text("appRunningScreen", "detail"), "viewer.exe is running");
  EXPECT_TRUE(Shown("appRunningScreen", "detail"));
}

// A check that failed, Retry, the server mended and a new check: the run goes on
// with the product as if the failure had never been.
struct FailedCheck {
  // Becomes part of the test's name, so it may hold letters and digits only.
  const char* name;
  // Called before Start to spoil the server's answers; mend is called after Retry to put them
  // right. Both are plain function pointers, so the lambdas given for them capture nothing and get
  // the fixture as their argument.
  void (*fail)(QtClient&);
  void (*mend)(QtClient&);
  // The beginning of the expected message, as its end can hold the server's address, which is not
  // known when the table is built.
  const char* error;
};

// Names the case in failure messages, where the framework would otherwise print the bytes of the
// struct.
void PrintTo(const FailedCheck& check, std::ostream* out) { *out << check.name; }

class QtClientAfterAFailedCheck : public QtClient, public ::testing::WithParamInterface<FailedCheck> {};

TEST_P(QtClientAfterAFailedCheck, RetryLeadsToTheMainScreenAndTheNextCheckToTheProductsFiles) {
  GetParam().fail(*this);
  Start();
  Click(Screen("mainScreen"), "checkUpdates");
  ASSERT_EQ(frame().CurrentScreen(), SCREEN_ERROR);
  EXPECT_TRUE(Text("errorScreen", "message").startsWith(GetParam().error))
      << Text("errorScreen", "message").toStdString();
  Click(Screen("errorScreen"), "retry");
  ASSERT_EQ(frame().CurrentScreen(), SCREEN_MAIN);

  GetParam().mend(*this);
  Click(Screen("mainScreen"), "checkUpdates");
  ASSERT_EQ(frame().CurrentScreen(), SCREEN_FILES);
  // After the mended check nothing is left of an update of the client: the program goes on running
  // and no file hands the product's run over to a new client.
  EXPECT_FALSE(ui.ended());
  EXPECT_FALSE(t.Exists("Program Files/Updater/self.tmp"));
  ASSERT_EQ(List().topLevelItemCount(), 2);
  EXPECT_EQ(Row(0), "Programs 1.5 KB");
  Click(Screen("filesScreen"), "update");
  ASSERT_EQ(frame().CurrentScreen(), SCREEN_DONE);
  EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), std::string(1536, 'v'));
}

// The product's manifest without a version line, so that each function can put its own in front.
const char kTwoGroups[] =
    "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n<group_db>\r\n<label>Settings\r\n"
    "<cfg>viewer.cfg 0.01 viewer.exe 1.20\r\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, QtClientAfterAFailedCheck,
    ::testing::Values(
        FailedCheck{"TheProductAsksForANewerClient",
                    [](QtClient& test) { test.Manifest(std::string("<ver>9.99\r\n") + kTwoGroups); },
                    [](QtClient& test) { test.Manifest(std::string("<ver>0.01\r\n") + kTwoGroups); },
                    "Error, you need a new version of the Updater. Please try again."},
        FailedCheck{"TheClientsOwnDownloadBreaksOff",
                    [](QtClient& test) {
                      test.server.SetFile(kClient + "update.info",
                                          "<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.02\r\n");
                      test.server.Set(kClient + "updater.exe", {200, "new client", Mode::Short});
                      // The client's update asks first. The answer has to be queued here, since
                      // the click on the check button does not return while the box is open.
                      WhenModal("messageBox", [](QWidget* box) { static_cast<QMessageBox*>(box)->accept(); });
                    },
                    [](QtClient& test) {
                      // Mending the manifest is enough: with 0.01 on both sides the client's
                      // updater.exe is not fetched, although the server would still cut it short.
                      test.server.SetFile(kClient + "update.info",
                                          "<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.01\r\n");
                    },
                    "Error, the network connection failed while downloading http://"}),
    [](const ::testing::TestParamInfo<FailedCheck>& info) { return std::string(info.param.name); });

TEST_F(QtClient, CtrlNOnTheFilesScreenLeavesForTheMainScreenAndACheckFillsTheListAgain) {
  Start();
  Click(Screen("mainScreen"), "checkUpdates");
  ASSERT_EQ(frame().CurrentScreen(), SCREEN_FILES);
  // Unticked so that the second check can show that it ticks the groups afresh and does not
  // remember the choice.
  ClickBox(0);
  // A shortcut is handled only in the active window, and showing the frame does not make sure that
  // it is the active one.
  QApplication::setActiveWindow(&frame());
  QTest::keyClick(&frame(), Qt::Key_N, Qt::ControlModifier);
  EXPECT_EQ(frame().CurrentScreen(), SCREEN_MAIN);
  EXPECT_EQ(List().topLevelItemCount(), 0);

  Click(Screen("mainScreen"), "checkUpdates");
  ASSERT_EQ(frame().CurrentScreen(), SCREEN_FILES);
  ASSERT_EQ(List().topLevelItemCount(), 2);
  EXPECT_EQ(List().topLevelItem(0)->checkState(0), Qt::Checked);
  EXPECT_EQ(Text("filesScreen", "total"), "3.1 KB");
  Click(Screen("filesScreen"), "update");
  ASSERT_EQ(frame().CurrentScreen(), SCREEN_DONE);
  EXPECT_EQ(Text("doneScreen", "message"), "Application was successfully updated.");
}

// Tests and tools reach a widget by its object name, as findChild sees it: each name
// leads to one widget of its screen or dialog, and each screen is one in the frame.
TEST_F(QtClient, EveryNamedWidgetIsOneOfItsScreen) {
  Start();
  // The dialogs are children of the frame but live on the stack. They are destroyed at the end of
  // the test, while the frame still exists, and so take themselves off its list of children before
  // it could delete them.
  CCheckDlg check(*doc, &frame());
  CDownloadDlg download(*doc, &frame());
  // Names such as message, detail and quit recur from screen to screen, so a widget is looked up
  // and counted below its holder and not in the whole frame.
  const struct {
    QWidget* holder;  // null: the frame's screen of that name
    const char* name;
    std::vector<const char*> widgets;
  } holders[] = {
      {nullptr, "mainScreen", {"product", "version", "trustNotice", "quit", "checkUpdates"}},
      {nullptr, "filesScreen", {"list", "total", "cancel", "update"}},
      {nullptr, "errorScreen", {"message", "detail", "quit", "retry"}},
      {nullptr, "appRunningScreen", {"message", "detail", "quit", "retry"}},
      {nullptr, "doneScreen", {"message", "detail", "quit", "reset"}},
      {nullptr, "noUpdatesScreen", {"message", "detail", "quit"}},
      {nullptr, "selfUpdateScreen", {"message", "detail", "quit", "update"}},
      {&check, "checkDialog", {"status", "cancel"}},
      {&download, "downloadDialog", {"updating", "group", "progress", "bytes", "cancel"}},
  };
  for (const auto& h : holders) {
    SCOPED_TRACE(h.name);
    QWidget* holder = h.holder;
    if (!holder) {
      // Counted over all levels, because findChild takes the first match and would hide a second
      // screen of the same name.
      EXPECT_EQ(frame().findChildren<QWidget*>(h.name).size(), 1);
      holder = Screen(h.name);
      ASSERT_NE(holder, nullptr);
    }
    EXPECT_EQ(holder->objectName(), h.name);
    for (const char* widget : h.widgets) EXPECT_EQ(holder->findChildren<QWidget*>(widget).size(), 1) << widget;
  }
}

// Where each dialog appears, as the frame's window stands away from the desktop's
// corner and centre. The dialogs are made as the controller makes them; a run's own
// dialogs may end before they are ever shown when the server is quick.
TEST_F(QtClient, TheDialogsAppearOverTheWindow) {
  Start();
  frame().move(300, 200);
  const QPoint origin = frame().geometry().topLeft();
  CCheckDlg check(*doc, &frame());
  CDownloadDlg download(*doc, &frame());
  CUpgradeDlg upgrade(&frame());
  const struct {
    QWidget* dialog;
    const char* name;
    QRect place;  // from the frame's corner
  } expected[] = {
      {&check, "check", {20, 50, 200, 110}},
      {&download, "download", {10, 50, 220, 100}},
      {&upgrade, "upgrade", {30, 50, 180, 80}},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    e.dialog->show();
    const QRect at = e.dialog->geometry();
    EXPECT_EQ(at.topLeft() - origin, e.place.topLeft());
    // As wide as the place, whatever the texts; as high as they need, on the screen.
    EXPECT_EQ(at.width(), e.place.width());
    EXPECT_GE(at.height(), e.place.height());
    EXPECT_LE(at.bottom() - origin.y(), 320);
    e.dialog->hide();
  }
}

// The device's screen is 240 x 320 and a text a publisher, a server or a product
// gives can be any length: each screen and dialog keeps inside it, with every button
// where a finger reaches it, and no text cut where it stands.
const char kLongGroup[] = "Forms and templates for the field team";
const char16_t kLongProduct[] = u"Field service viewer for the north and south regions";
const char16_t kLongAddress[] =
    u"Error, the network connection failed while downloading "
    u"http://updates.example.com:8080/auto_update/FieldServiceViewer/templates/forms_and_templates.cab.";
const char kLongDetail[] =
    "http://updates.example.com:8080/auto_update/FieldServiceViewer/templates/forms_and_templates.cab: "
    "Failure when receiving data from the peer (Connection reset by peer) after 3 tries";

struct OnTheDevice {
  const char* name;
  // Fills a screen or shows a dialog with long texts; returns the window to look at.
  std::function<QWidget*(QtClient&)> show;
  int buttons;  // that show on it
};

void PrintTo(const OnTheDevice& c, std::ostream* out) { *out << c.name; }

class QtClientOnTheDevice : public QtClient, public ::testing::WithParamInterface<OnTheDevice> {
 public:
  std::unique_ptr<QWidget> dialog;  // a dialog the case shows
};

TEST_P(QtClientOnTheDevice, EveryButtonIsOnTheScreenAndNoTextIsCut) {
  Manifest(std::string("<group_bin>\r\n<label>") + kLongGroup + "\r\n<bin>viewer.exe 1.20\r\n<group_db>\r\n<label>" +
           "Settings of the viewer and of the forms of the field team, north and south regions" +
           "\r\n<cfg>viewer.cfg 0.01 viewer.exe 1.20\r\n");
  Start();
  frame().move(0, 0);
  QWidget* window = GetParam().show(*this);
  ASSERT_NE(window, nullptr);
  window->show();
  QApplication::setActiveWindow(window);
  QApplication::processEvents();
  EXPECT_EQ(frame().size(), QSize(240, 320));
  const QRect screen = DeviceScreen();
  const QRect inside(window->mapToGlobal(QPoint(0, 0)), window->size());
  EXPECT_TRUE(screen.contains(inside)) << "the window stands at " << inside.x() << "," << inside.y() << " "
                                       << inside.width() << "x" << inside.height();
  int buttons = 0;
  for (QPushButton* button : window->findChildren<QPushButton*>()) {
    if (!button->isVisible()) continue;
    ++buttons;
    SCOPED_TRACE(button->text().toStdString());
    const QRect at = OnScreen(button);
    EXPECT_TRUE(screen.contains(at) && inside.contains(at))
        << "the button stands at " << at.x() << "," << at.y() << " " << at.width() << "x" << at.height();
    // Where the keyboard is shows, on a default button too.
    EXPECT_TRUE(FocusShows(button)) << "the button looks the same with the keyboard's focus";
  }
  EXPECT_EQ(buttons, GetParam().buttons);
  for (const QLabel* label : window->findChildren<QLabel*>()) {
    if (!label->isVisible() || label->text().isEmpty()) continue;
    SCOPED_TRACE(label->text().toStdString());
    EXPECT_TRUE(inside.contains(OnScreen(label)));
    if (const auto* wrapping = dynamic_cast<const ui::qt::WrappingLabel*>(label)) {
      // Shown whole: nothing of the text but its line breaks is missing.
      QString shown = wrapping->DisplayedText(), whole = label->text();
      shown.remove(QRegularExpression("\\s"));
      whole.remove(QRegularExpression("\\s"));
      EXPECT_EQ(shown, whole);
    } else if (label->wordWrap()) {
      EXPECT_LE(label->heightForWidth(label->width()), label->height());
    } else {
      EXPECT_GE(label->width(), label->minimumSizeHint().width());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    LongTexts, QtClientOnTheDevice,
    ::testing::Values(
        OnTheDevice{"MainScreen",
                    [](QtClient& test) -> QWidget* {
                      test.ui.SetProductText(kLongProduct);
                      return &test.frame();
                    },
                    2},
        OnTheDevice{"FilesScreen",
                    [](QtClient& test) -> QWidget* {
                      test.Click(test.Screen("mainScreen"), "checkUpdates");
                      EXPECT_EQ(test.frame().CurrentScreen(), SCREEN_FILES);
                      return &test.frame();
                    },
                    2},
        OnTheDevice{"ErrorScreen",
                    [](QtClient& test) -> QWidget* {
                      test.doc->ReportError(engine::Failure(platform::ErrorKind::Network, kLongAddress, kLongDetail));
                      test.doc->ShowErrorScreen();
                      return &test.frame();
                    },
                    2},
        OnTheDevice{"ApplicationRunningScreen",
                    [](QtClient& test) -> QWidget* {
                      test.doc->ReportError(engine::Failure(
                          platform::ErrorKind::Busy, u"",
                          "FieldServiceViewerForTheNorthAndSouthRegions.exe is running (process 4711)"));
                      test.doc->ShowAppRunningScreen();
                      return &test.frame();
                    },
                    2},
        OnTheDevice{"ResultScreen",
                    [](QtClient& test) -> QWidget* {
                      test.ui.SetResult(u"Application was successfully updated.\nPlease perform a Soft-Reset to "
                                        u"activate the changes.",
                                        true);
                      test.frame().DoneView().SetDetail(
                          "Downloaded 1023.9 MB in 1:02:03 (1023.9 KB/s) from updates.example.com:8080");
                      test.frame().SwitchScreen(SCREEN_DONE);
                      return &test.frame();
                    },
                    1},
        OnTheDevice{"NoUpdatesScreen",
                    [](QtClient& test) -> QWidget* {
                      test.frame().SwitchScreen(SCREEN_NO_UPDATES);
                      return &test.frame();
                    },
                    1},
        OnTheDevice{"SelfUpdateScreen",
                    [](QtClient& test) -> QWidget* {
                      test.frame().SwitchScreen(SCREEN_SELF_UPDATE);
                      return &test.frame();
                    },
                    2},
        OnTheDevice{"CheckDialog",
                    [](QtClient& test) -> QWidget* {
                      auto* self = static_cast<QtClientOnTheDevice*>(&test);
                      auto check = std::make_unique<CCheckDlg>(*test.doc, &test.frame());
                      check->ShowStatus(FillMessage(test.strings.Load(IDS_FOUND_UPDATER),
                                                    {u"FieldServiceViewer_north_and_south_2027", u"FieldServiceViewer_north_and_south_2027"}));
                      self->dialog = std::move(check);
                      return self->dialog.get();
                    },
                    1},
        OnTheDevice{"DownloadDialog",
                    [](QtClient& test) -> QWidget* {
                      auto* self = static_cast<QtClientOnTheDevice*>(&test);
                      auto download = std::make_unique<CDownloadDlg>(*test.doc, &test.frame());
                      // Each on two lines at most.
                      download->ShowTexts(u"Field service viewer, north", u"Forms and templates for the field team");
                      // The line under the bar at its longest.
                      download->findChild<QLabel*>("bytes")->setText("1023.9 MB of 1023.9 MB, 1023.9 KB/s, 4053:10:41 left");
                      self->dialog = std::move(download);
                      return self->dialog.get();
                    },
                    1},
        OnTheDevice{"UpgradeNotice",
                    [](QtClient& test) -> QWidget* {
                      auto* self = static_cast<QtClientOnTheDevice*>(&test);
                      self->dialog = std::make_unique<CUpgradeDlg>(&test.frame());
                      return self->dialog.get();
                    },
                    0}),
    [](const ::testing::TestParamInfo<OnTheDevice>& info) { return std::string(info.param.name); });

TEST_F(QtClient, APostResetCopyOffersOnlyReset) {
  Manifest("<postresetcopy>\r\n<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n");
  Start();
  Click(Screen("mainScreen"), "checkUpdates");
  Click(Screen("filesScreen"), "update");
  ASSERT_EQ(frame().CurrentScreen(), SCREEN_DONE);
  // The reset is needed to finish the update, so it takes the place of the button to quit, and
  // pressing it both asks for the reset and ends the program.
  EXPECT_FALSE(Shown("doneScreen", "quit"));
  EXPECT_TRUE(Shown("doneScreen", "reset"));
  Click(Screen("doneScreen"), "reset");
  EXPECT_TRUE(ui.resetRequested());
  EXPECT_TRUE(ui.ended());
}

TEST_F(QtClient, NothingNewEndsTheProgramByItself) {
  Manifest("<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.10\r\n");
  Start();
  Click(Screen("mainScreen"), "checkUpdates");
  EXPECT_EQ(frame().CurrentScreen(), SCREEN_NO_UPDATES);
  // The screen is shown first and the program ends later from the event loop, which qWaitFor keeps
  // running. It returns as soon as the end has come and gives up after 10 seconds.
  EXPECT_FALSE(ui.ended());
  EXPECT_TRUE(QTest::qWaitFor([&] { return ui.ended(); }, 10000));
}

// The installed-version file names what an earlier run staged, so nothing is new; but
// the boot has yet to put it in place. The result screen says so and offers the reset,
// as the run that staged did; the program does not end by itself.
TEST_F(QtClient, NothingNewWhileAStagedInstallationWaitsOffersTheReset) {
  Manifest("<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.10\r\n");
  t.Write("Windows/Temp/viewer.exe", "staged");
  t.Write("Windows/Temp/postresetcopy.ini", "viewer.exe\n\\Program Files\\Viewer\\\n");
  Start();
  Click(Screen("mainScreen"), "checkUpdates");
  ASSERT_EQ(frame().CurrentScreen(), SCREEN_DONE);
  EXPECT_EQ(Text("doneScreen", "message"), "An installation is staged and waits for a reset of the device.");
  EXPECT_TRUE(Shown("doneScreen", "reset"));
  EXPECT_EQ(Text("doneScreen", "detail"), "");
  EXPECT_EQ(ui.ExitStatus(), ::ui::kExitResetPending);
  EXPECT_FALSE(ui.ended());
  Click(Screen("doneScreen"), "reset");
  EXPECT_TRUE(ui.resetRequested());
}

TEST_F(QtClient, CtrlQEndsTheProgramFromAnyScreen) {
  Start();
  // Switched directly, without a check, as the shortcut should not depend on how the screen was
  // reached.
  frame().SwitchScreen(SCREEN_FILES);
  QApplication::setActiveWindow(&frame());
  QTest::keyClick(&frame(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE(ui.ended());
}

TEST_F(QtClient, ClosingTheWindowEndsTheProgram) {
  Start();
  frame().close();
  EXPECT_TRUE(ui.ended());
}

TEST_F(QtClient, TheClientsOwnUpdateAsksDependTrueAndEndsTheProgram) {
  // The client's manifest arrives once the check dialog is up, as over a real link.
  server.Set(kClient + "update.info",
             {200, "<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.02\r\n", Mode::Held});
  server.SetFile(kClient + "updater.exe", "new client");
  Start();
  frame().move(0, 0);
  WhenModal("checkDialog", [&](QWidget*) {
    server.WaitUntilHeld(kClient + "update.info");
    server.ReleaseHeld();
  });
  QString seen;
  WhenModal("messageBox", [&](QWidget* box) {
    seen = static_cast<QMessageBox*>(box)->text();
    // The box stands on the screen clear of the check dialog's text, which it is about,
    // and the dialog's Cancel, which the box leaves nothing to do, is not offered.
    const QWidget* check = nullptr;
    for (const QWidget* window : QApplication::topLevelWidgets())
      if (window->objectName() == "checkDialog" && window->isVisible()) check = window;
    if (!check) {
      ADD_FAILURE() << "no check dialog";
      static_cast<QMessageBox*>(box)->accept();
      return;
    }
    const QRect text = OnScreen(check->findChild<QLabel*>("status"));
    EXPECT_FALSE(OnScreen(box).intersects(text)) << "the box stands at " << OnScreen(box).y() << ", the text from "
                                                 << text.y() << " to " << text.bottom();
    EXPECT_TRUE(DeviceScreen().contains(OnScreen(box)));
    EXPECT_FALSE(check->findChild<QPushButton*>("cancel")->isVisible());
    auto* ok = static_cast<QPushButton*>(static_cast<QMessageBox*>(box)->button(QMessageBox::Ok));
    // The keyboard's focus is on OK once the box is the active window.
    EXPECT_TRUE(QTest::qWaitFor([ok] { return ok->hasFocus(); }, 10000));
    EXPECT_TRUE(FocusShows(ok)) << "OK looks the same with the keyboard's focus";
    static_cast<QMessageBox*>(box)->accept();
  });
  Click(Screen("mainScreen"), "checkUpdates");
  EXPECT_EQ(seen, "Depend true");
  EXPECT_TRUE(ui.ended());
  EXPECT_EQ(t.Read("Program Files/Updater/self.tmp"), "Viewer\n\\Program Files\\Viewer\n");
}

// A dialog on its own, over a document of an empty device.
class QtDialog : public ::testing::Test {
 protected:
  // The document is a member here and is never opened, so the test sets the state a dialog reads
  // by itself. Attach and Detach enclose the test while both the front end and the document exist.
  void SetUp() override { ui.Attach(doc); }
  void TearDown() override { ui.Detach(); }

  TempDevice t;
  StringTable strings;
  ui::qt::QtFrontEnd ui;
  CUpdaterDoc doc{t.device(), strings, ui, u""};
};
using DownloadDialog = QtDialog;
using CheckDialog = QtDialog;

// The bar follows the group; the line below it the whole run, group after group.
TEST_F(DownloadDialog, ProgressComesFromTheGroupAndNeverDividesByZero) {
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  doc.Catalogue().TakeManifest({}, {}, {}, {}, {});
  // Two groups of 6 and 2 GiB make a run of 8 GiB, which reads as 8.6 GB. The dialog is built
  // after them and shows that total.
  for (std::int64_t size : {6 * kGiB, 2 * kGiB}) {
    auto group = std::make_unique<CUpdateGroup>();
    group->m_nTotalSize = size;
    doc.m_pGroups->AddTail(std::move(group));
  }
  CDownloadDlg dialog(doc);
  const QProgressBar* bar = dialog.findChild<QProgressBar*>("progress");
  const QLabel* bytes = dialog.findChild<QLabel*>("bytes");
  ASSERT_NE(bar, nullptr);
  ASSERT_NE(bytes, nullptr);
  // The bar moves while a download is on and its current file is not done; the test sets both
  // flags by hand in place of a running transfer.
  doc.m_bDownloading = 1;
  doc.m_bFileDone = 0;
  // 4.5 of 6 GiB puts the bar at 75 percent, and the line below reads 4.8 GB in units of 1000.
  dialog.SetGroupProgress(6 * kGiB, 4 * kGiB + kGiB / 2);  // sizes past 4 GiB
  dialog.OnProgressTimer();
  EXPECT_EQ(bar->value(), 75);
  EXPECT_TRUE(bytes->text().startsWith("4.8 GB of 8.6 GB")) << bytes->text().toStdString();
  // The fall back to 0 marks a new group. The one before counts with the 4.5 GiB it last reported,
  // not with its full 6, so with 1 GiB of the second the line shows 5.5 GiB, or 5.9 GB, while the
  // bar shows 1 of 2 GiB.
  dialog.SetGroupProgress(2 * kGiB, 0);  // the next group
  dialog.SetGroupProgress(2 * kGiB, kGiB);
  dialog.OnProgressTimer();
  EXPECT_EQ(bar->value(), 50);
  EXPECT_TRUE(bytes->text().startsWith("5.9 GB of 8.6 GB")) << bytes->text().toStdString();
  // A group without bytes counts as complete, so the bar goes to 100 and nothing is divided by its
  // size.
  dialog.SetGroupProgress(0, 0);
  dialog.OnProgressTimer();
  EXPECT_EQ(bar->value(), 100);
  doc.m_bFileDone = 1;  // between files the bar keeps its place
  // 0 of 100 would set the bar back to 0 if the flag did not hold it.
  dialog.SetGroupProgress(100, 0);
  dialog.OnProgressTimer();
  EXPECT_EQ(bar->value(), 100);
}

// A label of the small screen: lines no wider than the label, a word wider than it
// (an address) broken inside, and where there is no room for the rest, the last line
// shown ends in an ellipsis after the text's own beginning.
TEST(WrappingLabel, BreaksWhereItMustAndElidesWhatHasNoRoom) {
  const struct {
    const char* text;
    int maxLines;  // 0: as many as the height holds
    int height;    // in lines
    bool whole;    // shown whole
  } cases[] = {
      {"Forms and templates for the field team", 0, 10, true},
      {"http://updates.example.com:8080/auto_update/FieldServiceViewer/templates/forms.cab", 0, 10, true},
      {"Application was successfully updated.\nPlease perform a Soft-Reset to activate the changes.", 0, 10, true},
      {"Forms and templates for the field team, north and south regions", 2, 10, false},
      {"Forms and templates for the field team, north and south regions", 0, 2, false},
      {"Short", 2, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ui::qt::WrappingLabel label(QString::fromUtf8(c.text));
    label.SetMaxLines(c.maxLines);
    const int lineSpacing = label.fontMetrics().lineSpacing();
    label.resize(120, c.height * lineSpacing);
    const QStringList lines = label.DisplayedText().split('\n');
    for (const QString& line : lines) EXPECT_LE(label.fontMetrics().horizontalAdvance(line), 120) << line.toStdString();
    QString shown = lines.join(""), whole = label.text();
    shown.remove(QRegularExpression("\\s"));
    whole.remove(QRegularExpression("\\s"));
    if (c.whole) {
      EXPECT_EQ(shown, whole);
      EXPECT_EQ(label.heightForWidth(120), lines.size() * lineSpacing);
    } else {
      EXPECT_EQ(lines.size(), c.maxLines ? c.maxLines : c.height);
      EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
      shown.chop(1);
      EXPECT_TRUE(whole.startsWith(shown)) << shown.toStdString();
    }
  }
}

TEST_F(CheckDialog, AnEndBeforeTheDialogIsShownStillEndsIt) {
  CCheckDlg dialog(doc);
  const QLabel* status = dialog.findChild<QLabel*>("status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text(), "Preparing to check. \nPlease wait.");
  // The end comes from another thread, as from a worker that is done very quickly. The join makes
  // sure that it is over before the dialog starts, so RunModal has to find an end already
  // recorded; if it missed it, nothing would come later to close the dialog.
  std::thread worker([&] { dialog.End(1); });
  worker.join();
  dialog.RunModal();  // returns at once
  EXPECT_FALSE(dialog.isVisible());
}

}  // namespace
