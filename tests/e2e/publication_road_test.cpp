// Devices caught in the middle of a publication: a device that checked before the
// publisher replaced the folder, and one that checks while a fresh folder is uploaded,
// each gets one whole release, the one it checked or the new one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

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
  enum class Road { LivePublication, UploadWithoutSignature } road;
  int expectedRelease;  // of the device at the end
};

class CaughtInAPublication : public PublicationRoad, public ::testing::WithParamInterface<CaughtCase> {};

TEST_P(CaughtInAPublication, GetsOneWholeRelease) {
  const CaughtCase& c = GetParam();
  ASSERT_EQ(PublishLive(1).status, 0);
  NginxServer nginx(live.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();

  auto serverChanges = [&] {
    if (c.road == CaughtCase::Road::LivePublication) {
      const ProgramRun published = PublishLive(2);
      ASSERT_EQ(published.status, 0) << published.output;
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
  EXPECT_EQ(run.status, 0) << run.output;
  if (getenv("DBG")) std::cerr << run.output << device.Read("updater.log") << live.Listing();
  EXPECT_EQ(InstalledRelease(device), c.expectedRelease) << run.output << device.Read("updater.log");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaughtInAPublication,
    ::testing::Values(
        // Its check listed release 1; the folder serves release 2 when it downloads.
        CaughtCase{"HeldCheckAcrossALivePublication", true, CaughtCase::Road::LivePublication, 1},
        // The new update.info beside the old update.info.minisig.
        CaughtCase{"ChecksWhileAFreshFolderIsUploaded", false, CaughtCase::Road::UploadWithoutSignature, 2},
        CaughtCase{"HeldCheckAcrossAnUpload", true, CaughtCase::Road::UploadWithoutSignature, 1}),
    [](const ::testing::TestParamInfo<CaughtCase>& info) { return std::string(info.param.name); });

}  // namespace
