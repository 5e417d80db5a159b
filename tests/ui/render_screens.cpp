// Renders every screen and dialog of the graphical client to PNG files, with sample
// content, so that people can look at them:  render_screens OUTPUT_FOLDER
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <filesystem>

#include "tests/support/temp_device.h"
#include "updater/ui/qt/progress_dialogs.h"
#include "updater/ui/qt/qt_front_end.h"
#include "updater/ui/qt/small_screen.h"

namespace {

// Shows the widget and drains the event queue before grabbing it, so that the layout and paint
// work queued by show() is done when the picture is taken. The widget stays visible afterwards. A
// file that cannot be written gives a line on stderr, and the run goes on with the next picture.
void Save(QWidget& widget, const std::filesystem::path& folder, const char* name) {
  widget.show();
  QApplication::processEvents();
  // The suffix matters beyond the name: QPixmap::save picks the image format from it when none is
  // passed.
  const std::filesystem::path file = folder / (std::string(name) + ".png");
  if (!widget.grab().save(QString::fromStdString(file.string())))
    std::fprintf(stderr, "render_screens: cannot write %s\n", file.c_str());
  else
    std::printf("%s\n", file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: render_screens OUTPUT_FOLDER\n");
    return 2;
  }
  // Qt needs the application object before the first widget is built, so this comes ahead of the
  // front end and the dialogs.
  QApplication app(argc, argv);
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);

  TempDevice t;
  t.Write("Windows/Temp/update.info",
          "<group_bin>\r\n<label>Program files\r\n<bin>viewer.exe 1.20\r\n<bin>\\windows\\viewer.dll 1.20\r\n"
          "<group_db>\r\n<label>Settings\r\n<cfg>data\\viewer.cfg 0.03 viewer.exe 1.20\r\n"
          "<group_user>\r\n<label>Forms and templates for the field team\r\n<usr>forms\\form1.tpl 0.10\r\n"
          "<group_int>\r\n<label>Help\r\n<cvr>help\\viewer.hlp 2.00 viewerhlp.cab\r\n");
  // The installed record puts viewer.exe at 1.10 while the manifest above offers 1.20, so the
  // sample product has something to update.
  t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n");
  StringTable strings;
  ui::qt::QtFrontEnd ui;
  CUpdaterDoc doc(t.device(), strings, ui, u"-app=Viewer -path=\\Program Files\\Viewer");
  ui.Attach(doc);
  doc.OnNewDocument();
  CMainFrame& frame = ui.frame();
  Save(frame, out, "main");

  // Written again after OnNewDocument, so that ParseManifest below reads this text whatever the
  // start-up left in the folder.
  t.Write("Windows/Temp/update.info",
          "<group_bin>\r\n<label>Program files\r\n<bin>viewer.exe 1.20\r\n<bin>\\windows\\viewer.dll 1.20\r\n"
          "<group_db>\r\n<label>Settings\r\n<cfg>data\\viewer.cfg 0.03 viewer.exe 1.20\r\n"
          "<group_user>\r\n<label>Forms and templates for the field team\r\n<usr>forms\\form1.tpl 0.10\r\n"
          "<group_int>\r\n<label>Help\r\n<cvr>help\\viewer.hlp 2.00 viewerhlp.cab\r\n");
  doc.ParseManifest();
  doc.m_pInstalled = doc.ReadInstalledVersions(doc.m_strProductDir);
  doc.BuildUpdateList();
  int size = 180000;
  // The sum is stored back into size, so the rows get different figures: 430000 for the first
  // item, 680000 for the second, 930000 for the third.
  for (CUpdateItem& item : *doc.m_pUpdateList) item.m_nSize = size += 250000;
  ui.FillList();
  doc.ShowFilesScreen();
  Save(frame, out, "files");

  doc.m_strError = strings.Load(IDS_ERR_NO_SERVER);
  doc.ShowErrorScreen();
  Save(frame, out, "error");
  doc.ShowAppRunningScreen();
  Save(frame, out, "application-running");
  doc.m_bDownloaded = 1;
  doc.ShowDoneScreen();
  Save(frame, out, "result");
  // m_bDownloaded is still 1 from the picture before, so this one shows the result screen with
  // both flags set. ShowDoneScreen has to run again after the change.
  doc.m_bPostResetCopy = 1;
  doc.ShowDoneScreen();
  Save(frame, out, "result-reset");
  frame.SwitchScreen(SCREEN_NO_UPDATES);
  Save(frame, out, "no-updates");
  frame.SwitchScreen(SCREEN_SELF_UPDATE);
  Save(frame, out, "self-update");

  CCheckDlg check(doc);
  Save(check, out, "check-dialog");
  check.ShowStatus(FillMessage(strings.Load(IDS_FOUND_UPDATER), {doc.m_strUpdaterProduct, doc.m_strUpdaterProduct}));
  Save(check, out, "check-dialog-updater");
  CDownloadDlg download(doc);
  download.ShowTexts(u"Viewer", u"Forms and templates for the field team");
  // The bar is looked up by its Qt object name. If no child has that name the pointer is null and
  // the dialog is saved with the bar as it stands.
  if (QProgressBar* bar = download.findChild<QProgressBar*>("progress")) bar->setValue(42);
  Save(download, out, "download-dialog");
  CUpgradeDlg notice(nullptr);
  Save(notice, out, "upgrade-notice");
  // Save only calls show() on the box. exec() would start an event loop of its own and wait for
  // somebody to press OK.
  QMessageBox box(QMessageBox::NoIcon, "updater", "Depend true", QMessageBox::Ok);
  ui::qt::ShowKeyboardFocus(box);
  Save(box, out, "depend-true");
  // Locals are destroyed in reverse order, doc before ui, so the front end is detached here while
  // both still exist.
  ui.Detach();
  return 0;
}
