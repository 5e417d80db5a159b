// A staged installation that waits for the boot owns the names of its files in
// "\windows\temp". A later run, of the same product or another, direct or staged,
// finished, cancelled or failed, never overwrites, truncates or deletes such a file
// unless it stages a newer version of it for the same target; a file it may not
// fetch fails with a message that asks for the reset, and the rest of the run goes on.
#include <gtest/gtest.h>

#include "tests/engine/engine_fixture.h"
#include "tests/engine/engine_runs.h"

namespace {

using Mode = TestHttpServer::Mode;

constexpr const char* kWaitsForReset =
    "Error, readme.txt waits for a Soft-Reset.\nPlease perform a Soft-Reset first, then update again.";

class PendingStage : public EngineTest {
 protected:
  enum class Target { Other, Same };
  enum class Transfer { Finished, Cancelled, Failed };

  struct Outcome {
    std::string staged;        // \windows\temp\readme.txt afterwards
    std::string list;          // postresetcopy.ini afterwards
    std::string installed;     // \Program Files\Viewer\readme.txt afterwards
    std::string versionLines;  // the product's version.info afterwards
    std::string error;
  };

  // A pending record for readme.txt (A's, bound for `pendingFolder`), then a run of
  // Viewer that brings readme.txt 2.00 and b.exe 2.00.
  Outcome Run(Target target, bool staging, Transfer transfer) {
    const std::string pendingFolder = target == Target::Same ? "\\Program Files\\Viewer\\" : "\\Program Files\\Alpha\\";
    t.Write("Windows/Temp/postresetcopy.ini", "readme.txt\n" + pendingFolder + "\n");
    t.Write("Windows/Temp/readme.txt", "A's readme");
    t.Write("Program Files/Viewer/readme.txt", "old readme");
    t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>readme.txt\t1.00\r\n<FILE>b.exe\t1.00\r\n");
    Serve("Viewer", "update.info",
          std::string(staging ? "<postresetcopy>\r\n" : "") +
              "<group_bin>\r\n<label>Programs\r\n<bin>readme.txt 2.00\r\n<bin>b.exe 2.00\r\n");
    Serve("Viewer", "b.exe", "new b.exe");
    Serve("Viewer", "readme.txt", "new readme");
    doc->m_bAfterSelfUpdate = 1;  // straight to the product
    EXPECT_EQ(RunCheckWorker(*doc), 1) << Error();
    doc->ApplySelection();
    if (transfer != Transfer::Finished)
      ServeAs("Viewer", "readme.txt", {200, "new readme", transfer == Transfer::Cancelled ? Mode::Held : Mode::Short});
    ui.downloadFailed = 0;

    FakeDownloadDialog* dialog = nullptr;
    std::thread worker = StartDownloadWorker(*doc, dialog);
    if (transfer == Transfer::Cancelled && target == Target::Same && staging) {
      server.WaitUntilHeld("/auto_update/Viewer/readme.txt");
      doc->m_bCancel = 1;
    }
    dialog->WaitForEnd();
    worker.join();
    if (transfer == Transfer::Cancelled) server.ReleaseHeld();  // once: the server holds no later answer
    // What the flow controller does next.
    if (doc->m_bCancel || ui.downloadFailed)
      staging::EmptyTempFolder(t.device());
    else
      doc->InstallSelected();

    const std::string versions = t.Read("Program Files/Viewer/version.info");
    return {t.Read("Windows/Temp/readme.txt"), t.Read("Windows/Temp/postresetcopy.ini"),
            t.Read("Program Files/Viewer/readme.txt"), versions, Error()};
  }
};

TEST_F(PendingStage, ALaterRunNeverTakesAStagedFileOfAnotherTarget) {
  struct Case {
    const char* what;
    Target target;
    bool staging;
    Transfer transfer;
    Outcome expected;
  };
  const std::string alpha = "readme.txt\n\\Program Files\\Alpha\\\n";
  const std::string viewer = "readme.txt\n\\Program Files\\Viewer\\\n";
  const std::string bStaged = "b.exe\n\\Program Files\\Viewer\\\n";
  const std::string oldReadme = "<VER>0.01\r\n<FILE>readme.txt\t1.00\r\n<FILE>b.exe\t2.00\r\n";
  const std::string newReadme = "<VER>0.01\r\n<FILE>readme.txt\t2.00\r\n<FILE>b.exe\t2.00\r\n";
  const std::string untouched = "<VER>0.01\r\n<FILE>readme.txt\t1.00\r\n<FILE>b.exe\t1.00\r\n";
  const Case cases[] = {
      {"direct, other target", Target::Other, false, Transfer::Finished,
       {"A's readme", alpha, "old readme", oldReadme, kWaitsForReset}},
      {"staged, other target", Target::Other, true, Transfer::Finished,
       {"A's readme", alpha + bStaged, "old readme", oldReadme, kWaitsForReset}},
      {"direct, same target", Target::Same, false, Transfer::Finished,
       {"A's readme", viewer, "old readme", oldReadme, kWaitsForReset}},
      {"staged, same target: the newer version replaces the pending one", Target::Same, true, Transfer::Finished,
       {"new readme", viewer + bStaged, "old readme", newReadme, ""}},
      {"staged, same target, cancelled", Target::Same, true, Transfer::Cancelled,
       {"A's readme", viewer, "old readme", untouched, ""}},
      {"staged, same target, failed", Target::Same, true, Transfer::Failed,
       {"A's readme", viewer, "old readme", untouched, "Error, file on server not found."}},
  };
  for (const Case& c : cases) {
    SetUp();
    const Outcome got = Run(c.target, c.staging, c.transfer);
    EXPECT_EQ(got.staged, c.expected.staged) << c.what;
    EXPECT_EQ(got.list, c.expected.list) << c.what;
    EXPECT_EQ(got.installed, c.expected.installed) << c.what;
    EXPECT_EQ(got.versionLines, c.expected.versionLines) << c.what;
    EXPECT_EQ(got.error, c.expected.error) << c.what;
  }
}

}  // namespace
