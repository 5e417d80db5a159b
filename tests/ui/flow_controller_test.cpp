#include "updater/ui/flow_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/text.h"
#include "tests/support/temp_device.h"
#include "tests/support/test_http_server.h"
#include "tests/ui/fake_front_end.h"

namespace ui {
namespace {

using Mode = TestHttpServer::Mode;
const std::string kClient = "/auto_update/DI2003_vudazid_Ode_300/";
const std::string kViewer = "/auto_update/Viewer/";

class Flow : public ::testing::Test {
 protected:
  void SetUp() override {
    flow.reset();
    ui.Reset();
    t.MakeFolder("Windows/Temp");
    t.Write("Program Files/Updater/version.info", "<VER>0.01\r\n<FILE>updater.exe\t0.01\r\n");
    t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n");
    t.Write("Program Files/Viewer/viewer.exe", "old");
    server.SetFile(kClient + "update.info", "<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.01\r\n");
    server.SetFile(kViewer + "update.info", "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n");
    server.SetFile(kViewer + "viewer.exe", "new");
    engine::DocumentOptions options;
    options.timing = {0, 0, 0, 0};
    doc = std::make_unique<CUpdaterDoc>(t.device(), strings, ui, u"-app=Viewer -path=\\Program Files\\Viewer",
                                        std::move(options));
    ASSERT_TRUE(doc->OnNewDocument());
    ui.doc = doc.get();
    flow = std::make_unique<FlowController>(*doc, ui);
  }
  void TearDown() override {
    server.ReleaseHeld();
    flow.reset();
  }
  std::string Message(const std::u16string& text) { return platform::Narrow(text); }

  // The order of the members matters: strings needs the server's address, and doc and flow,
  // declared last, are destroyed before the objects they were built on.
  TestHttpServer server;
  TempDevice t;
  StringTable strings{server.address()};
  FakeFrontEnd ui;
  std::unique_ptr<CUpdaterDoc> doc;
  std::unique_ptr<FlowController> flow;
};

TEST_F(Flow, ACheckWithUpdatesFillsAndShowsTheFilesScreen) {
  flow->RunUpdateFlow();
  EXPECT_EQ(ui.screen, SCREEN_FILES);
  EXPECT_EQ(ui.filled, 1);
}

TEST_F(Flow, CheckOutcomesLeadToTheirScreens) {
  struct Case {
    const char* what;
    std::function<void()> setUp;
    int screen;
  };
  const Case cases[] = {
      {"server error", [&] { server.Set(kViewer + "update.info", {404, "", Mode::Normal}); }, SCREEN_ERROR},
      {"nothing new", [&] { server.SetFile(kViewer + "update.info", "<bin>viewer.exe 1.10\r\n"); },
       SCREEN_NO_UPDATES},
      {"cancelled",
       [&] {
         server.Set(kViewer + "update.info", {200, "<bin>viewer.exe 1.20\r\n", Mode::Held});
         // The cancel waits until the request has reached the server, so it strikes a check in
         // progress and not one that is already over.
         ui.cancelNextDialogAfter = [&] { server.WaitUntilHeld(kViewer + "update.info"); };
       },
       SCREEN_MAIN},
  };
  for (const Case& c : cases) {
    // The case's own set-up comes after SetUp, which would otherwise put the good manifest back
    // over it.
    SetUp();
    c.setUp();
    t.Write("Windows/Temp/leftover", "x");
    flow->RunUpdateFlow();
    EXPECT_EQ(ui.screen, c.screen) << c.what;
    if (c.screen == SCREEN_NO_UPDATES) {
      EXPECT_TRUE(ui.autoQuit);
    }
    if (c.screen == SCREEN_ERROR) {
      EXPECT_EQ(Message(ui.error), "Error, file on server not found.");
    }
    if (c.screen == SCREEN_MAIN) {
      EXPECT_FALSE(t.Exists("Windows/Temp/leftover")) << c.what;
    }
    TearDown();
  }
}

TEST_F(Flow, UpdateInstallsAndShowsTheResult) {
  flow->RunUpdateFlow();
  flow->OnUpdateButton();
  EXPECT_EQ(ui.screen, SCREEN_DONE);
  EXPECT_EQ(Message(ui.result), "Application was successfully updated.");
  EXPECT_FALSE(ui.reset);
  EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), "new");
}

TEST_F(Flow, APostResetCopyOffersReset) {
  server.SetFile(kViewer + "update.info", "<postresetcopy>\r\n<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n");
  flow->RunUpdateFlow();
  flow->OnUpdateButton();
  EXPECT_EQ(ui.screen, SCREEN_DONE);
  EXPECT_EQ(Message(ui.result),
            "Application was successfully updated.\nPlease perform a Soft-Reset to activate the changes.");
  EXPECT_TRUE(ui.reset);
  EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), "old");
}

TEST_F(Flow, AFailedDownloadShowsTheErrorAndRetryReturnsToTheFiles) {
  server.Set(kViewer + "viewer.exe", {200, "cut", Mode::Short});
  flow->RunUpdateFlow();
  flow->OnUpdateButton();
  EXPECT_EQ(ui.screen, SCREEN_ERROR);
  // The file was there; the connection broke off.
  EXPECT_EQ(Message(ui.error),
            "Error, the network connection failed while downloading http://" + server.address() + kViewer + "viewer.exe.");
  // Nothing of the file that was cut short may stay in the temporary folder.
  EXPECT_EQ(t.Listing().find("Windows/Temp/"), std::string::npos);
  flow->OnRetryError();
  EXPECT_EQ(ui.screen, SCREEN_FILES);
  server.SetFile(kViewer + "viewer.exe", std::string(16, 'n'));  // as long as the check found
  flow->OnUpdateButton();
  EXPECT_EQ(ui.screen, SCREEN_DONE);
  EXPECT_EQ(Message(ui.result), "Application was successfully updated.");
}

TEST_F(Flow, NothingDownloadedSaysSoAndACancelKeepsTheFilesScreen) {
  flow->RunUpdateFlow();
  doc->m_pGroups->GetHead().m_bSelected = 0;
  doc->ApplySelection();
  flow->OnUpdateButton();
  EXPECT_EQ(Message(ui.result), "Application was not updated.");

  SetUp();
  flow->RunUpdateFlow();
  // Set after the check, so that the check still gets its size and just the download is held.
  server.Set(kViewer + "viewer.exe", {200, "new", Mode::Held});
  ui.cancelNextDialogAfter = [&] { server.WaitUntilHeld(kViewer + "viewer.exe"); };
  flow->OnUpdateButton();
  EXPECT_EQ(ui.screen, SCREEN_FILES);
  EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), "old");
}

TEST_F(Flow, TheClientsOwnUpdateEndsTheProgramOrReturnsTheRunToTheProduct) {
  server.SetFile(kClient + "update.info", "<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.02\r\n");
  server.Set(kClient + "updater.exe", {404, "", Mode::Normal});
  flow->RunUpdateFlow();  // the size query fails
  EXPECT_EQ(ui.screen, SCREEN_ERROR);

  SetUp();
  server.SetFile(kClient + "update.info", "<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.02\r\n");
  server.SetFile(kClient + "updater.exe", "new client");
  flow->RunUpdateFlow();
  EXPECT_TRUE(ui.ended);
  // Ending for the client's own update leaves the product's name and path from the command line in
  // this file, a line each.
  EXPECT_EQ(t.Read("Program Files/Updater/self.tmp"), "Viewer\n\\Program Files\\Viewer\n");
  EXPECT_EQ(t.Read("Windows/Temp/updater.exe"), "new client");
}

// The client's own download waits for its worker before it closes the transfer, so
// the worker has to see the cancel itself, also while the server keeps silent.
TEST_F(Flow, CancellingTheClientsOwnDownloadFromASilentServerReturnsTheRunToTheProduct) {
  server.SetFile(kClient + "update.info", "<group_int>\r\n<label>Help\r\n<cvr>help.hlp 0.02 help.cab\r\n");
  // The check asks the file's size; its download then gets no answer.
  server.Queue(kClient + "help.hlp", {200, "never sent"});
  server.Set(kClient + "help.hlp", {200, "never sent", Mode::Silent});
  ui.cancelNextDownloadAfter = [&] { server.WaitUntilHeld(kClient + "help.hlp"); };
  std::future<void> run = std::async(std::launch::async, [&] { flow->RunUpdateFlow(); });
  if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the cancelled download did not end";
    doc->m_http.Close();
  }
  run.get();
  EXPECT_EQ(doc->m_bCancel, 1);
  EXPECT_EQ(doc->m_bError, 0);
  EXPECT_EQ(doc->m_bUpdatingUpdater, 0);
  EXPECT_FALSE(ui.ended);
  EXPECT_FALSE(t.Exists("Program Files/Updater/self.tmp"));
}

TEST_F(Flow, AFailedClientDownloadShowsTheErrorAndLeavesTheProductsRun) {
  server.SetFile(kClient + "update.info", "<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.02\r\n");
  server.SetFile(kClient + "updater.exe", "new client");
  // The size query succeeds, the download then breaks off.
  server.Set(kClient + "updater.exe", {200, "new client", Mode::Short});
  flow->RunUpdateFlow();
  EXPECT_EQ(ui.screen, SCREEN_ERROR);
  EXPECT_EQ(doc->m_bUpdatingUpdater, 0);
  EXPECT_FALSE(ui.ended);
  EXPECT_FALSE(t.Exists("Program Files/Updater/self.tmp"));
  // No list of the product was filled: Retry starts over from the main screen.
  flow->OnRetryError();
  EXPECT_EQ(ui.screen, SCREEN_MAIN);
}

}  // namespace
}  // namespace ui
