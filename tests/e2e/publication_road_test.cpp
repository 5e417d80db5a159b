// Devices caught in the middle of a publication: a device that checked before the
// publisher replaced the folder, and one that checks while a fresh folder is uploaded,
// each gets one whole release, the one it checked or the new one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/e2e/publication_fixture.h"
#include "tests/support/nginx_server.h"

namespace fs = std::filesystem;

namespace {

// Uploads a product folder over another in name order, as an uploader does: each file
// written under a temporary name and renamed over its target, leaving out the names given.
void Upload(const fs::path& from, const fs::path& to, const std::vector<std::string>& leftOut) {
  std::vector<fs::path> names;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(from))
    names.push_back(fs::relative(entry.path(), from));
  std::sort(names.begin(), names.end());
  for (const fs::path& relative : names) {
    if (std::find(leftOut.begin(), leftOut.end(), relative.string()) != leftOut.end()) continue;
    if (fs::is_directory(from / relative)) {
      fs::create_directories(to / relative);
      continue;
    }
    const fs::path temporary = to / relative.parent_path() / ("." + relative.filename().string() + ".upload");
    fs::copy_file(from / relative, temporary, fs::copy_options::overwrite_existing);
    fs::rename(temporary, to / relative);
  }
}

struct CaughtCase {
  const char* name;
  // What happens on the server between the device's check and its download (held), or
  // before its one unattended run.
  bool held;
  enum class Road {
    LivePublication,
    UploadWithoutSignature,
    // More publications than the folder keeps the immutable names of.
    PublicationsBeyondTheGrace,
    ImmutableNamesRemoved,
  } road;
  int expectedStatus;
  int expectedRelease;  // of the device at the end
  const char* said;     // in the run's output or the device's log; empty: nothing asked
};

class CaughtInAPublication : public PublicationRoad, public ::testing::WithParamInterface<CaughtCase> {};

TEST_P(CaughtInAPublication, GetsOneWholeRelease) {
  const CaughtCase& c = GetParam();
  ASSERT_EQ(PublishLive(1).status, 0);
  NginxServer nginx(live.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();

  auto serverChanges = [&] {
    if (c.road == CaughtCase::Road::LivePublication || c.road == CaughtCase::Road::PublicationsBeyondTheGrace) {
      for (int n = 2; n <= (c.road == CaughtCase::Road::LivePublication ? 2 : 7); ++n) {
        if (c.road == CaughtCase::Road::PublicationsBeyondTheGrace) AgeLivePublications();
        const ProgramRun published = PublishLive(n);
        ASSERT_EQ(published.status, 0) << published.output;
      }
      return;
    }
    if (c.road == CaughtCase::Road::ImmutableNamesRemoved) {
      fs::remove_all(ProductFolder(live.root()) / "update.by-hash");
      return;
    }
    // A fresh folder uploaded in name order: the new update.info is served, its
    // signature not yet.
    const ProgramRun published = PublishFresh(2, work.Host("out"));
    ASSERT_EQ(published.status, 0) << published.output;
    Upload(ProductFolder(work.Host("out")), ProductFolder(live.root()), {"update.info.minisig"});
  };

  ProgramRun run;
  if (c.held) {
    const std::unique_ptr<LiveProgram> client = HeldRun(device, nginx.address());
    ASSERT_TRUE(client->started());
    client->Type("c\n");
    ASSERT_TRUE(client->WaitFor("u: update")) << client->output();
    serverChanges();
    client->Type("u\nq\n");
    run = client->Finish();
  } else {
    serverChanges();
    run = UnattendedRun(device, nginx.address());
  }
  // The activity log is written in 16-bit characters: its ASCII read as bytes.
  std::string log = device.Read("updater.log");
  std::erase(log, '\0');
  EXPECT_EQ(run.status, c.expectedStatus) << run.output << log;
  EXPECT_EQ(InstalledRelease(device), c.expectedRelease) << run.output << log;
  EXPECT_NE((run.output + log).find(c.said), std::string::npos) << run.output << log;
  EXPECT_EQ(run.output.find("does not match its signed digest"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("no valid signature"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaughtInAPublication,
    ::testing::Values(
        // Its check listed release 1; the folder serves release 2 when it downloads.
        CaughtCase{"HeldCheckAcrossALivePublication", true, CaughtCase::Road::LivePublication, 0, 1, ""},
        // The new update.info beside the old update.info.minisig.
        CaughtCase{"ChecksWhileAFreshFolderIsUploaded", false, CaughtCase::Road::UploadWithoutSignature, 0, 2,
                   "the one kept under the manifest's digest verifies it"},
        CaughtCase{"HeldCheckAcrossAnUpload", true, CaughtCase::Road::UploadWithoutSignature, 0, 1, ""},
        // Release 1's immutable names are gone, its plain names hold release 7: the
        // device is told that the server published again, and changes nothing.
        CaughtCase{"HeldCheckBeyondTheGrace", true, CaughtCase::Road::PublicationsBeyondTheGrace, 1, 0,
                   "Error, fleet.bin changed on the server since the check"},
        // The plain names still hold the release checked: it installs, and the log says why
        // they were asked.
        CaughtCase{"ImmutableNamesGoneAndPlainNamesUnchanged", false, CaughtCase::Road::ImmutableNamesRemoved, 0, 1,
                   "the publication checked is no longer served whole"}),
    [](const ::testing::TestParamInfo<CaughtCase>& info) { return std::string(info.param.name); });

}  // namespace
