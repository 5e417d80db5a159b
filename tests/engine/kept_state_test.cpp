// What the client keeps between runs (partial downloads, the last manifests) only saves
// bytes: on a device where its folder cannot be made, written or renamed from, an update
// goes as without it, and an entry there that the client never writes (a link, a FIFO, a
// folder where a file belongs) is removed, never followed.
//
// The devices whose client folder is read-only, on another file system or full are made
// with mounts (a read-only bind mount, a tmpfs), as root; without the right to mount, the
// read-only folder is made by its mode and the others are left out.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/text.h"
#include "tests/engine/engine_runs.h"
#include "tests/engine/fake_ui.h"
#include "tests/support/temp_device.h"
#include "tests/support/test_http_server.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"
#include "updater/verify/digest.h"

namespace {

namespace fs = std::filesystem;
using Response = TestHttpServer::Response;

constexpr const char* kClientFolder = "Program Files/Updater";
constexpr const char* kNotKept = "a partial download could not be kept in \\Program Files\\Updater\\updater.cache\\partial\\";

std::string Body(size_t size, int seed) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * static_cast<size_t>(seed)) % 251);
  return body;
}

Response Versioned(std::string body) {
  Response response(200, std::move(body));
  response.etag = "\"v1\"";
  response.ranges = true;
  return response;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A folder of the device made unusable by a mount (or its mode), undone when it goes.
class FolderCondition {
 public:
  enum class Kind { ReadOnly, OtherFileSystem, Full };
  FolderCondition(Kind kind, const fs::path& folder) : folder_(folder) {
    if (kind == Kind::ReadOnly) {
      if (::geteuid() != 0) {
        // The folder's mode stops a user that is not root.
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        chmodded_ = true;
        return;
      }
      if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        Refused();
        return;
      }
      mounted_ = true;
      if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) Refused();
      return;
    }
    // The folder's content moves onto a tmpfs mounted in its place: one that takes no
    // file of the update's size, for a full one.
    const fs::path aside = folder.parent_path() / (folder.filename().string() + ".aside");
    fs::rename(folder, aside);
    fs::create_directory(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, kind == Kind::Full ? "size=40k" : "size=16m") != 0) {
      Refused();
      fs::remove(folder);
      fs::rename(aside, folder);
      return;
    }
    mounted_ = true;
    fs::copy(aside, folder, fs::copy_options::recursive);
    fs::remove_all(aside);
  }
  FolderCondition(const FolderCondition&) = delete;
  FolderCondition& operator=(const FolderCondition&) = delete;
  ~FolderCondition() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    if (chmodded_) fs::permissions(folder_, fs::perms::owner_all);
  }
  bool made() const { return refusal_.empty(); }
  const std::string& refusal() const { return refusal_; }

 private:
  void Refused() { refusal_ = std::string("mounting is refused here: ") + std::strerror(errno); }

  fs::path folder_;
  bool mounted_ = false;
  bool chmodded_ = false;
  std::string refusal_;
};

// One run of the client on a device of its own, against a server of its own.
class ClientRun {
 public:
  ClientRun() {
    t.MakeFolder("Windows/Temp");
    t.MakeFolder(kClientFolder);
    t.MakeFolder("Program Files/Viewer");
    t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n");
    Response manifest(200,
                      "<group_bin>\r\n<label>Data\r\n<bin>big.bin 1.00\r\n<bin>a.exe 1.00\r\n"
                      "<group_int>\r\n<label>Forms\r\n<cvr>form.dat 1.00 form.src\r\n");
    manifest.etag = "\"m1\"";
    server.Set("/auto_update/Viewer/update.info", manifest);
    server.Set("/auto_update/Viewer/big.bin", Versioned(big));
    server.SetFile("/auto_update/Viewer/a.exe", "small");
    server.Set("/auto_update/Viewer/form.src", Versioned(std::string(3, 'x')));
    server.Set("/auto_update/Viewer/form.dat", Versioned(form));
    engine::DocumentOptions options;
    options.timing = {0, 0, 0, 0};
    doc = std::make_unique<CUpdaterDoc>(t.device(), strings, ui, u"-app=Viewer -path=\\Program Files\\Viewer",
                                        std::move(options));
  }

  bool Start() {
    if (!doc->OnNewDocument()) return false;
    doc->m_bAfterSelfUpdate = 1;
    return true;
  }
  int Check() {
    const int result = RunCheckWorker(*doc);
    doc->ApplySelection();
    return result;
  }
  int Download() {
    FakeDownloadDialog* dialog = nullptr;
    std::thread worker = StartDownloadWorker(*doc, dialog);
    const int result = dialog->WaitForEnd();
    worker.join();
    return result;
  }
  std::string Url(const std::string& name) const { return "http://" + server.address() + "/auto_update/Viewer/" + name; }
  // The host path of the partial body kept for a file.
  std::string PartOf(const std::string& name) const {
    return std::string(kClientFolder) + "/updater.cache/partial/" + verify::Sha256Hex(Url(name)).substr(0, 32) + ".part";
  }
  std::string Log() const { return formats::LogAsUtf8(t.Read("updater.log")); }
  std::string Error() const { return platform::Narrow(doc->m_strError); }

  const std::string big = Body(100 << 10, 7);
  const std::string form = Body(80 << 10, 11);
  TestHttpServer server;
  TempDevice t;
  StringTable strings{server.address()};
  FakeUi ui;
  std::unique_ptr<CUpdaterDoc> doc;
};

// Devices whose client folder cannot hold what the client keeps: the update goes as
// without it, each check checks, and the log says once that a partial was not kept.
TEST(KeptState, ADeviceWhoseClientFolderCannotKeepItUpdatesAllTheSame) {
  enum class Device { ReadOnly, FileInThePlace, OtherFileSystem, Full };
  const struct {
    const char* what;
    Device device;
  } rows[] = {
      {"the client's folder is read-only", Device::ReadOnly},
      {"a file named updater.cache", Device::FileInThePlace},
      {"the client's folder is on another file system than \\windows\\temp", Device::OtherFileSystem},
      {"the client's folder is on a full file system, \\windows\\temp is not", Device::Full},
  };
  std::string skipped;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ClientRun run;
    ASSERT_TRUE(run.Start());
    std::unique_ptr<FolderCondition> condition;
    if (row.device == Device::FileInThePlace) run.t.Write(std::string(kClientFolder) + "/updater.cache", "someone's");
    if (row.device != Device::FileInThePlace) {
      condition = std::make_unique<FolderCondition>(row.device == Device::ReadOnly ? FolderCondition::Kind::ReadOnly
                                                    : row.device == Device::Full   ? FolderCondition::Kind::Full
                                                                                   : FolderCondition::Kind::OtherFileSystem,
                                                    run.t.Host(kClientFolder));
      if (!condition->made()) {
        skipped += std::string(row.what) + ": " + condition->refusal() + "\n";
        continue;
      }
    }
    // A check that cannot keep its copy of the manifest checks all the same, every time.
    ASSERT_EQ(run.Check(), 1) << run.Error();
    ASSERT_EQ(run.Check(), 1) << run.Error();
    ASSERT_EQ(run.doc->m_pUpdateList->GetCount(), 3u);
    EXPECT_EQ(run.Download(), 1);
    EXPECT_EQ(run.doc->m_bError, 0) << run.Error() << "\n" << run.Log();
    EXPECT_TRUE(run.t.Read("Windows/Temp/big.bin") == run.big) << run.t.Listing();
    EXPECT_EQ(run.t.Read("Windows/Temp/a.exe"), "small");
    EXPECT_TRUE(run.t.Read("Windows/Temp/form.dat") == run.form) << run.t.Listing();
    EXPECT_EQ(Occurrences(run.Log(), kNotKept), 1u) << run.Log();
    if (row.device == Device::FileInThePlace) {
      EXPECT_EQ(run.t.Read(std::string(kClientFolder) + "/updater.cache"), "someone's");
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Entries in the client's kept state that it never writes there: each is removed, never
// followed, and the file it stood for starts afresh. What a link leads to is untouched.
TEST(KeptState, AnEntryTheClientNeverWritesIsRemovedNotFollowed) {
  const std::string partial = std::string(kClientFolder) + "/updater.cache/partial";
  const struct {
    const char* what;
    std::function<void(ClientRun&, const fs::path& outside)> make;
    std::string replaced;  // the entry made, relative to the device root; empty: the .part of big.bin
  } rows[] = {
      {"partial is a link out of the device",
       [&](ClientRun& run, const fs::path& outside) {
         fs::create_directories(run.t.Host(partial).parent_path());
         fs::create_directory_symlink(outside, run.t.Host(partial));
       },
       partial},
      {"partial is a link to the product's folder",
       [&](ClientRun& run, const fs::path&) {
         fs::create_directories(run.t.Host(partial).parent_path());
         fs::create_directory_symlink(run.t.Host("Program Files/Viewer"), run.t.Host(partial));
       },
       partial},
      {"updater.cache is a link out of the device",
       [&](ClientRun& run, const fs::path& outside) {
         fs::create_directory_symlink(outside, run.t.Host(std::string(kClientFolder) + "/updater.cache"));
       },
       std::string(kClientFolder) + "/updater.cache"},
      {"a .part is a link out of the device",
       [&](ClientRun& run, const fs::path& outside) {
         fs::create_directories(run.t.Host(partial));
         fs::create_symlink(outside / "secret", run.t.Host(run.PartOf("big.bin")));
       },
       ""},
      {"a .part is a FIFO",
       [&](ClientRun& run, const fs::path&) {
         fs::create_directories(run.t.Host(partial));
         ASSERT_EQ(::mkfifo(run.t.Host(run.PartOf("big.bin")).c_str(), 0644), 0);
       },
       ""},
      {"a .part is a folder",
       [&](ClientRun& run, const fs::path&) {
         fs::create_directories(run.t.Host(run.PartOf("big.bin")));
         run.t.Write(run.PartOf("big.bin") + "/inside", "x");
       },
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ClientRun run;
    TempDevice outside;
    outside.Write("secret", "outside");
    run.t.Write("Program Files/Viewer/viewer.exe", "installed");
    ASSERT_TRUE(run.Start());
    row.make(run, outside.root());
    const std::string replaced = row.replaced.empty() ? run.PartOf("big.bin") : row.replaced;
    ASSERT_EQ(run.Check(), 1) << run.Error();
    EXPECT_EQ(run.Download(), 1);
    EXPECT_EQ(run.doc->m_bError, 0) << run.Error() << "\n" << run.Log();
    EXPECT_TRUE(run.t.Read("Windows/Temp/big.bin") == run.big) << run.t.Listing();
    EXPECT_TRUE(run.t.Read("Windows/Temp/form.dat") == run.form) << run.t.Listing();
    // What a link led to is as it was.
    EXPECT_EQ(outside.Listing(), "secret\n");
    EXPECT_EQ(outside.Read("secret"), "outside");
    EXPECT_EQ(run.t.Read("Program Files/Viewer/viewer.exe"), "installed");
    EXPECT_EQ(run.t.Read("Program Files/Viewer/version.info"), "<VER>0.01\r\n");
    // The entry is gone; a folder the client needs is a folder of its own again.
    const fs::file_status status = fs::symlink_status(run.t.Host(replaced));
    EXPECT_TRUE(status.type() == fs::file_type::not_found || status.type() == fs::file_type::directory)
        << static_cast<int>(status.type());
    EXPECT_NE(run.Log().find("where the updater keeps its own files"), std::string::npos) << run.Log();
    EXPECT_EQ(run.Log().find(kNotKept), std::string::npos) << run.Log();
  }
}

}  // namespace
