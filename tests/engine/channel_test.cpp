// A device that follows a channel: it takes the channel's release where the channel has
// one offered to it and newer than the default's, and the default's otherwise, downloading
// from the folder whose manifest it took.
#include <gtest/gtest.h>

#include <functional>

#include "tests/engine/engine_fixture.h"
#include "tests/engine/engine_runs.h"
#include "updater/formats/activity_log.h"

namespace {

// A manifest with one program, viewer.exe, at the given version. `extra` follows that entry as
// whole lines, each with its own line end, such as a rollout-halted line.
std::string Manifest(const std::string& version, const std::string& extra = "") {
  return "<ver>0.01\r\n<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe " + version + "\r\n" + extra;
}

// The two folders serve viewer.exe with different bytes, so the text found on the device after an
// update tells which folder the download came from.
class ChannelCheck : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The client's record and its manifest agree on 0.01, so the check goes on to the product and
    // starts no self-update.
    t.Write("Program Files/Updater/version.info", "<VER>0.01\r\n<FILE>updater.exe\t0.01\r\n");
    Serve("DI2003_vudazid_Ode_300", "update.info", "<ver>0.01\r\n<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.01\r\n");
    t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>viewer.exe\t1.00\r\n");
    Serve("Viewer", "viewer.exe", "the default's viewer");
    Serve("Viewer~beta", "viewer.exe", "the channel's viewer");
  }
  // A check and, when it finds something, the download and installation.
  std::string Update() {
    engine::DocumentOptions with = TestOptions();
    with.channel = u"beta";
    MakeDocument(std::move(with));
    ui.noUpdates = 0;
    // Any result but 1 ends here; m_bError tells a failed check from one that found nothing.
    if (RunCheckWorker(*doc) != 1) return doc->m_bError ? "error: " + Error() : "nothing new";
    FakeDownloadDialog* dialog = nullptr;
    std::thread worker = StartDownloadWorker(*doc, dialog);
    dialog->WaitForEnd();
    // The worker is joined before m_bError is read and the installation starts, so neither
    // overlaps the download.
    worker.join();
    if (doc->m_bError) return "error: " + Error();
    doc->InstallSelected();
    return t.Read("Program Files/Viewer/viewer.exe");
  }
};

TEST_F(ChannelCheck, TheNewerOfTheChannelsAndTheDefaultsReleaseIsTaken) {
  // A halted release drops out before versions are compared: a default at 1.40 but halted loses to
  // the channel's 1.30. At equal versions the default wins.
  const struct {
    const char* name;
    std::optional<std::string> channel;  // none: the channel has no publication
    std::string main;
    std::string result;
  } cases[] = {
      {"the channel ahead", Manifest("1.30"), Manifest("1.20"), "the channel's viewer"},
      {"the channel behind", Manifest("1.20"), Manifest("1.30"), "the default's viewer"},
      {"the default caught up", Manifest("1.30"), Manifest("1.30"), "the default's viewer"},
      {"no publication on the channel", std::nullopt, Manifest("1.20"), "the default's viewer"},
      {"the channel ahead, but halted", Manifest("1.30", "<rollout-halted>2027-01-01T00:00:00Z\r\n"), Manifest("1.20"),
       "the default's viewer"},
      {"the channel ahead, and the default halted", Manifest("1.30"),
       Manifest("1.40", "<rollout-halted>2027-01-01T00:00:00Z\r\n"), "the channel's viewer"},
      {"both halted", Manifest("1.30", "<rollout-halted>2027-01-01T00:00:00Z\r\n"),
       Manifest("1.20", "<rollout-halted>2027-01-01T00:00:00Z\r\n"), "nothing new"},
      {"the channel a web page", "<html>\r\n", Manifest("1.20"), "error: Error, can not connect to Server."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one device, so each starts again from 1.00; a 1.30 left installed by one
    // case would hide the next one's 1.20.
    t.Write("Program Files/Viewer/viewer.exe", "installed");
    t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>viewer.exe\t1.00\r\n");
    // The server is shared too: without an explicit 404, the manifest of an earlier case would
    // still be answered.
    if (c.channel) Serve("Viewer~beta", "update.info", *c.channel);
    else server.Set("/auto_update/Viewer~beta/update.info", TestHttpServer::Response(404, "not here"));
    Serve("Viewer", "update.info", c.main);
    EXPECT_EQ(Update(), c.result) << formats::LogAsUtf8(t.Read("updater.log"));
  }
}

}  // namespace
