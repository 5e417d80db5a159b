// The trust state on its own: the expiry rule against a stated time, and what a
// download must match when the manifest signs a file or leaves it out.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/text.h"
#include "tests/support/temp_device.h"
#include "updater/engine/trust_state.h"
#include "updater/formats/manifest.h"
#include "updater/verify/keys.h"
#include "updater/verify/signature.h"

namespace {

constexpr std::u16string_view kAppDir = u"\\Program Files\\Updater\\";
// 2026-12-16T12:00:00Z
constexpr std::int64_t kNoon = 1797422400;

class TrustStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Result<verify::KeyPair> pair = verify::GenerateKeyPair();
    ASSERT_TRUE(pair.ok());
    key = std::make_unique<verify::KeyPair>(*pair);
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
  std::unique_ptr<verify::KeyPair> key;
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

// The earliest time the device believes is when the newest manifest it accepted was
// published (its signature's timestamp), kept beside the serials: a clock at 1970 does
// not make an expired manifest current, and a clock at 2100 refuses what it finds
// expired but never moves that time on, so the device is not locked out once the clock
// is right again.
TEST_F(TrustStateTest, AClockThatLiesNeitherTakesAnExpiredManifestNorLocksTheDeviceOut) {
  constexpr std::int64_t k1970 = 0, k2100 = 4102444800, kDay = 86400;
  const std::string kept = "published 2026-12-16T12:00:00Z\n";
  struct Case {
    const char* name;
    std::optional<std::string> keptTime;  // accepted.time before the check
    std::int64_t now;
    std::string expires;
    std::int64_t signedAt;
    const char16_t* refusal;  // null: accepted
    std::string keptAfter;    // accepted.time after it
  };
  const Case cases[] = {
      {"the first signed manifest sets the time", std::nullopt, kNoon, "2026-12-17T12:00:00Z", kNoon, nullptr, kept},
      {"a newer publication moves it on", kept, kNoon + kDay, "2026-12-18T12:00:00Z", kNoon + kDay, nullptr,
       "published 2026-12-17T12:00:00Z\n"},
      {"clock at 1970: an expired manifest is refused", kept, k1970, "2026-12-16T11:59:59Z", kNoon - kDay,
       u"expired at 2026-12-16T11:59:59Z", kept},
      {"clock at 1970: a current manifest is taken", kept, k1970, "2026-12-17T12:00:00Z", kNoon, nullptr, kept},
      {"clock at 2100: a manifest it finds expired is refused and the time stays", kept, k2100,
       "2026-12-17T12:00:00Z", kNoon + 3600, u"expired at 2026-12-17T12:00:00Z", kept},
      {"clock right again after 2100: taken", kept, kNoon + 3600, "2026-12-17T12:00:00Z", kNoon + 3600, nullptr,
       "published 2026-12-16T13:00:00Z\n"},
      {"an older publication leaves the time", kept, kNoon, "2026-12-17T12:00:00Z", kNoon - kDay, nullptr, kept},
      {"the kept time damaged", std::string("published yesterday\n"), kNoon, "2026-12-17T12:00:00Z", kNoon,
       u"cannot be read as a time: does not hold a UTC time; it keeps expired manifests out when the clock is "
       u"wrong, so remove it on purpose to start it afresh",
       "published yesterday\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(t.Host("Program Files/Updater/accepted.serials"));
    std::filesystem::remove(t.Host("Program Files/Updater/accepted.time"));
    if (c.keptTime) t.Write("Program Files/Updater/accepted.time", *c.keptTime);
    const std::string manifest = "<product>Viewer\r\n<serial>5\r\n<bin>viewer.exe 1.20\r\n<expires>" + c.expires + "\r\n";
    const platform::Result<verify::SignatureFile> signature =
        verify::Sign(key->secretKey, manifest, "timestamp:" + std::to_string(c.signedAt) + "\tfile:update.info");
    ASSERT_TRUE(signature.ok());
    const std::string signatureText = verify::WriteSignatureFile(*signature);
    ASSERT_FALSE(trust.CheckSignature({&signatureText}, manifest, u"update.info")) << c.name;
    formats::ManifestContent content = formats::ParseManifestText(manifest);
    trust.TakeManifest(content);
    const engine::Refused refused = Accept(c.now);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refused) << c.name << ": " << (refused ? platform::Narrow(refused->reason) : "");
    } else {
      ASSERT_TRUE(refused) << c.name;
      EXPECT_EQ(refused->reason, c.refusal) << c.name;
    }
    EXPECT_EQ(t.Read("Program Files/Updater/accepted.time"), c.keptAfter) << c.name;
  }
  // Where the clock was earlier than the kept time, the log says so.
  std::string log = t.Read("updater.log");
  std::erase(log, '\0');
  EXPECT_NE(log.find("the device's clock reads 1970-01-01T00:00:00Z, earlier than 2026-12-16T12:00:00Z, when the "
                     "newest manifest accepted was published: expiry is judged against that time"),
            std::string::npos)
      << log;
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
