// The trust state on its own: the expiry rule against a stated time, and what a
// download must match when the manifest signs a file or leaves it out.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/temp_device.h"
#include "updater/engine/trust_state.h"
#include "updater/formats/manifest.h"
#include "updater/verify/keys.h"

namespace {

constexpr std::u16string_view kAppDir = u"\\Program Files\\Updater\\";
// 2026-12-16T12:00:00Z
constexpr std::int64_t kNoon = 1797422400;

class TrustStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Result<verify::KeyPair> pair = verify::GenerateKeyPair();
    ASSERT_TRUE(pair.ok());
    t.Write("Program Files/Updater/update.pub", verify::WritePublicKeyFile(pair->publicKey));
    ASSERT_FALSE(trust.Load(t.device(), std::u16string(kAppDir)));
    ASSERT_TRUE(trust.Signed());
  }

  // A manifest for product "Viewer" with serial 5 and the given extra lines.
  void Take(std::string extra) {
    formats::ManifestContent content =
        formats::ParseManifestText("<product>Viewer\r\n<serial>5\r\n<bin>viewer.exe 1.20\r\n" + extra);
    trust.TakeManifest(content);
  }
  engine::Refused Accept(std::int64_t now) {
    return trust.Accept(t.device(), std::u16string(kAppDir), u"/auto_update/Viewer/", u"Viewer", u"update.info", now);
  }

  TempDevice t;
  engine::TrustState trust;
};

TEST_F(TrustStateTest, ExpiryIsJudgedAgainstTheTimeGiven) {
  struct Case {
    const char* name;
    std::string expires;
    std::int64_t now;
    const char16_t* refusal;  // null: accepted
  };
  const Case cases[] = {
      {"before the expiry", "2026-12-16T12:00:01Z", kNoon, nullptr},
      {"at the expiry itself", "2026-12-16T12:00:00Z", kNoon, nullptr},
      {"a second after", "2026-12-16T11:59:59Z", kNoon, u"expired at 2026-12-16T11:59:59Z"},
      {"a year later", "2026-12-16T12:00:00Z", kNoon + 365 * 86400, u"expired at 2026-12-16T12:00:00Z"},
      {"a day past the month's end", "2026-02-30T00:00:00Z", kNoon,
       u"has an expiry that cannot be read: <expires>2026-02-30T00:00:00Z"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(t.Host("Program Files/Updater/accepted.serials"));
    Take("<expires>" + c.expires + "\r\n");
    const engine::Refused refused = Accept(c.now);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refused) << c.name;
    } else {
      ASSERT_TRUE(refused) << c.name;
      EXPECT_EQ(refused->file, u"update.info") << c.name;
      EXPECT_EQ(refused->reason, c.refusal) << c.name;
    }
  }
}

TEST_F(TrustStateTest, ADownloadMatchesTheSignedDigestAndAnUnlistedFileMatchesNothing) {
  const std::string digest(64, 'a');
  Take("<sha256>viewer.exe 18 " + digest + "\r\n");
  CUpdateItem listed;
  listed.m_strName = u"Viewer.EXE";  // digests are found whatever the name's case
  listed.m_nSize = 99;               // the signed size wins over any other
  const engine::FetchExpectation expect = trust.Expectation(listed);
  EXPECT_EQ(expect.sha256, digest);
  EXPECT_EQ(expect.exactSize, 18);
  EXPECT_TRUE(expect.digestSigned);
  EXPECT_FALSE(expect.unlisted);

  CUpdateItem unlisted;
  unlisted.m_strName = u"other.dll";
  const engine::FetchExpectation none = trust.Expectation(unlisted);
  EXPECT_FALSE(none.sha256.has_value());
  EXPECT_TRUE(none.unlisted);

  // A new manifest replaces what the last one signed.
  Take("");
  EXPECT_TRUE(trust.Expectation(listed).unlisted);
}

// A signed item's size is that of the file its download fetches: for a "cvr" item, its
// own file, not the server file it names beside it.
TEST_F(TrustStateTest, ASignedSizeIsTheFetchedFiles) {
  Take("<sha256>viewer.hlp 18 " + std::string(64, 'a') + "\r\n<sha256>viewerhlp.cab 5 " + std::string(64, 'b') + "\r\n");
  CUpdateList items;
  auto help = std::make_unique<CUpdateItem>();
  help->m_strName = u"viewer.hlp";
  help->m_strServerFile = u"viewerhlp.cab";
  help->m_nKind = formats::kindCvr;
  items.AddTail(std::move(help));
  const std::atomic<int> cancel{0};
  EXPECT_FALSE(trust.TakeSignedSizes(items, cancel));
  EXPECT_EQ(items.GetHead().m_nSize, 18);
}

}  // namespace
