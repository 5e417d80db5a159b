// The road once through the graphical client on a real X display (Xvfb): the
// buttons clicked, the product served by nginx, a screenshot of the result screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <filesystem>

#include "tests/support/nginx_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_device.h"
#include "updater/ui/qt/qt_front_end.h"

namespace fs = std::filesystem;

namespace {

// Puts version 1.00 of a product on a device and 1.10 on a server, then drives the client's
// document and Qt front end inside the test process instead of starting the installed program. The
// publisher and device tools do run as separate programs, and the steps meet in three temporary
// folders: work for releases, layouts and the image, server for what is published, device for what
// is installed. The main function supplies the QApplication that the widgets need.
const fs::path kPrograms = PROGRAMS_DIR;

TEST(GuiRoad, CheckFilesUpdateResult) {
  TempDevice device;
  TempDevice server;
  TempDevice work;
  auto tool = [](const char* name, const std::vector<std::string>& args) { return RunProgram(kPrograms / name, args).status; };
  ASSERT_EQ(tool("updater-device", {"--device-root", device.root().string(), "install-client"}), 0);
  work.Write("client/updater.exe", "the client");
  work.Write("client.layout", "group bin Updater\nbin updater.exe\n");
  work.Write("viewer.layout", "group bin Program files\nbin viewer.exe\ngroup db Settings\ncfg viewer.cfg needs viewer.exe\n");
  // The version stands before the 4000 dots of padding, so the first 15 characters, "viewer.exe of
  // 2", are enough to tell the releases apart at the end.
  for (const char* version : {"1", "2"})
    for (const char* file : {"viewer.exe", "viewer.cfg"})
      work.Write(std::string("release") + version + "/" + file, std::string(file) + " of " + version + std::string(4000, '.'));
  auto publish = [&](const char* product, const char* release, const char* layout, const char* version,
                     std::vector<std::string> more) {
    std::vector<std::string> args{"--release", work.Host(release).string(), "--layout", work.Host(layout).string(),
                                  "--product", product, "--version", version, "--server-root", server.root().string()};
    args.insert(args.end(), more.begin(), more.end());
    return tool("updater-publish", args);
  };
  ASSERT_EQ(publish("DI2003_vudazid_Ode_300", "client", "client.layout", "0.01", {}), 0);
  ASSERT_EQ(publish("Viewer", "release1", "viewer.layout", "1.00",
                    {"--image", work.Host("image").string(), "--folder", "\\Program Files\\Viewer"}),
            0);
  // The image was written by the publish of 1.00, the one call that passes --image, so this step
  // cannot move above it.
  ASSERT_EQ(tool("updater-device", {"--device-root", device.root().string(), "install-image", work.Host("image").string()}), 0);
  ASSERT_EQ(publish("Viewer", "release2", "viewer.layout", "1.10", {}), 0);
  NginxServer nginx(server.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();

  platform::Device onDevice(device.root(), device.Host("Program Files/Updater/updater.exe"));
  StringTable strings(nginx.address());
  ui::qt::QtFrontEnd ui;
  CUpdaterDoc doc(onDevice, strings, ui, u"-app=Viewer -path=\\Program Files\\Viewer");
  // The two are tied before the document starts. Detach unties them at the end while both still
  // exist; doc, declared after ui, is destroyed first.
  ui.Attach(doc);
  ASSERT_TRUE(doc.OnNewDocument());
  ui.frame().show();
  // click() runs directly connected slots before it returns, and no event loop runs here, so the
  // files screen has to be current by the next line.
  ui.frame().findChild<QPushButton*>("checkUpdates")->click();
  ASSERT_EQ(ui.frame().CurrentScreen(), SCREEN_FILES);
  QWidget* files = ui.frame().findChild<QWidget*>("filesScreen");
  ASSERT_NE(files, nullptr);
  const QTreeWidget* list = files->findChild<QTreeWidget*>("list");
  QPushButton* update = files->findChild<QPushButton*>("update");
  ASSERT_NE(list, nullptr);
  ASSERT_NE(update, nullptr);
  ASSERT_EQ(list->topLevelItemCount(), 2);
  update->click();
  ASSERT_EQ(ui.frame().CurrentScreen(), SCREEN_DONE);
  const QLabel* result = ui.frame().findChild<QWidget*>("doneScreen")->findChild<QLabel*>("message");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->text(), "Application was successfully updated.");
  // Handles pending layout and paint events first, so that the picture shows the result screen.
  QApplication::processEvents();
  EXPECT_TRUE(ui.frame().grab().save(QString::fromStdString(fs::absolute("gui-road-result.png").string())));
  EXPECT_EQ(device.Read("Program Files/Viewer/viewer.exe").substr(0, 15), "viewer.exe of 2");
  EXPECT_EQ(device.Read("Program Files/Viewer/version.info"),
            "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n<FILE>viewer.cfg\t1.10\r\n");
  ui.Detach();
}

}  // namespace

int main(int argc, char** argv) {
  // Has to exist before the first widget, and takes Qt's own options out of argv before GoogleTest
  // reads it.
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
