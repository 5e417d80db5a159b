/*
 * Checks the text record that describes a kept manifest: its URL and, for the manifest and an
 * optional signature, the size, the SHA-256 digest and the HTTP validators. The tests start from
 * Record(), which is valid, and spoil or remove a part of it or of its text. Text that cannot be
 * read is reported as Malformed, a record that cannot be written as Invalid.
 */
#include "updater/formats/kept_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::ErrorKind;

// A digest must be 64 lower-case hex digits. The two differ so that a mix-up between manifest and
// signature would show in a comparison.
const std::string kDigest(64, 'a');
const std::string kOtherDigest(64, 'b');

// The manifest carries both validators, the signature only an ETag. An empty validator means there
// is none, and its line is left out of the text.
formats::KeptManifest Record() {
  return formats::KeptManifest{"http://server/auto_update/Viewer/update.info",
                      formats::KeptFile{2160000, kDigest, "\"5f3a-20f580\"", "Wed, 16 Dec 2026 00:00:00 GMT"},
                      formats::KeptFile{298, kOtherDigest, "\"5f3a-12a\"", ""}};
}

TEST(KeptManifestRecord, IsReadBackAsItWasWritten) {
  formats::KeptManifest unsigned_ = Record();
  unsigned_.signature.reset();
  formats::KeptManifest datedOnly = Record();
  datedOnly.manifest.etag.clear();
  formats::KeptManifest etagOnly = Record();
  etagOnly.manifest.lastModified.clear();
  // One validator of either kind is enough for the manifest, and the signature may be missing as a
  // whole. Each variant must come back equal in every field that the comparison covers.
  for (const formats::KeptManifest& record : {Record(), unsigned_, datedOnly, etagOnly}) {
    const auto text = formats::FormatKeptManifest(record);
    ASSERT_TRUE(text.ok()) << text.error().Describe();
    const auto read = formats::ParseKeptManifest(*text);
    ASSERT_TRUE(read.ok()) << read.error().Describe() << "\n" << *text;
    EXPECT_EQ(*read, record) << *text;
  }
  // Pins the exact text, with the format line first and the fields in a fixed order.
  EXPECT_EQ(*formats::FormatKeptManifest(Record()), "updater-kept-manifest 1\n"
                                           "url http://server/auto_update/Viewer/update.info\n"
                                           "manifest-size 2160000\n"
                                           "manifest-sha256 " + kDigest + "\n"
                                           "manifest-etag \"5f3a-20f580\"\n"
                                           "manifest-last-modified Wed, 16 Dec 2026 00:00:00 GMT\n"
                                           "signature-size 298\n"
                                           "signature-sha256 " + kOtherDigest + "\n"
                                           "signature-etag \"5f3a-12a\"\n");
}

// A kept copy is only ever taken through its record: a record damaged in any way must
// be no record, so that the copy is discarded and the manifest asked for again.
TEST(KeptManifestRecord, ADamagedRecordIsNoRecord) {
  const std::string good = *formats::FormatKeptManifest(Record());
  // Works on a fresh copy of the good text and changes the first match only. The searched text
  // must occur in it, since replace throws std::out_of_range when find returns npos.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* what;
    std::string text;
    const char* named;  // a part of the message
  };
  // Losing just the final LF is enough to reject the text, so a cut is noticed even where the last
  // field looks complete. Size and digest stand or fall together: the signature may be absent, but
  // its ETag without size and digest is an error.
  const Case cases[] = {
      {"empty", "", "empty"},
      {"another format", replaced("updater-kept-manifest 1", "updater-partial 1"), "line 1"},
      {"cut before its last LF", good.substr(0, good.size() - 1), "no LF"},
      {"no manifest digest", replaced("manifest-sha256 " + kDigest + "\n", ""), "go together"},
      {"a short digest", replaced("manifest-sha256 " + kDigest, "manifest-sha256 abc"), "64 hex"},
      {"an upper-case digest", replaced("manifest-sha256 " + kDigest, "manifest-sha256 " + std::string(64, 'A')),
       "64 hex"},
      {"a negative size", replaced("manifest-size 2160000", "manifest-size -1"), "count of bytes"},
      {"a size with a tail", replaced("manifest-size 2160000", "manifest-size 2160000x"), "count of bytes"},
      {"a manifest without validators",
       replaced("manifest-etag \"5f3a-20f580\"\nmanifest-last-modified Wed, 16 Dec 2026 00:00:00 GMT\n", ""),
       "no validator for the manifest"},
      {"a signature without validators", replaced("signature-etag \"5f3a-12a\"\n", ""), "no validator for the signature"},
      {"a signature validator alone",
       replaced("signature-size 298\nsignature-sha256 " + kOtherDigest + "\n", ""), "go together"},
      {"no URL", replaced("url http://server/auto_update/Viewer/update.info\n", ""), "no URL"},
      {"a field twice", good + "url http://elsewhere/update.info\n", "twice"},
      {"an unknown field", good + "held 12\n", "names no field"},
      {"a control character", replaced("\"5f3a-20f580\"", "\"5f3a\r\""), "odd value"},
      {"a line without a value", good + "url\n", "no value"},
  };
  for (const Case& c : cases) {
    const auto read = formats::ParseKeptManifest(c.text);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.kind(), ErrorKind::Malformed) << c.what;
    // The message is checked as well as the kind, because every case is Malformed and could
    // otherwise pass by failing for a different reason.
    EXPECT_NE(read.error().message().find(c.named), std::string::npos) << c.what << ": " << read.error().message();
  }
}

TEST(KeptManifestRecord, WritesOnlyWhatItCanReadBack) {
  formats::KeptManifest noValidator = Record();
  noValidator.manifest.etag.clear();
  noValidator.manifest.lastModified.clear();
  formats::KeptManifest badDigest = Record();
  badDigest.signature->sha256 = "x";
  formats::KeptManifest lineInUrl = Record();
  // Written as it is, this URL would put a line "manifest-size 1" of its own into the text, which
  // the reader would take for a field.
  lineInUrl.url += "\nmanifest-size 1";
  for (const formats::KeptManifest& record : {noValidator, badDigest, lineInUrl}) {
    const auto text = formats::FormatKeptManifest(record);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.kind(), ErrorKind::Invalid);
  }
}

}  // namespace
