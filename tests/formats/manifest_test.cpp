/*
 * Feeds manifest text to the parser and compares what comes out, mostly as the flat text that
 * Describe makes of the entries, groups, client version and flags. Digests, patches, serials,
 * products, expiries and the immutable names flag do not show in that text, so the tests that
 * concern them look at the parsed content itself. The other direction starts from a ManifestDraft,
 * checks the exact bytes the formatter writes and parses them again. Many tables pin down how odd
 * or broken lines are read, so a change in the parser's tolerance shows up as a changed
 * expectation.
 */
#include "updater/formats/manifest.h"

#include <gtest/gtest.h>

#include <cctype>

#include "platform/text.h"
#include "tests/formats/describe.h"

namespace {

// An entry is described as its kind, then folder|name|version, then one |name|version for each
// dependency. Entries are listed by kind (bin, cfg, usr, cvr), with groups and flags after them,
// so the order between kinds does not show where the lines stood in the manifest.
std::string Parse(std::string_view text) { return Describe(formats::ParseManifestText(text)); }

// What the manifest of every kind of line reads as, after its "bin" lines.
constexpr const char* kEveryKindAfterBin =
    "cfg data\\|viewer.cfg|0.03 |viewer.exe|1.20 |viewer.dll|1.10\n"
    "usr forms\\|form1.tpl|0.10\n"
    "cvr help\\|viewer.hlp|2.00 server=viewerhlp.cab |viewer.exe|1.20\n"
    "group 0 Program Files selected total=0\n"
    "group 1 Settings selected total=0\n"
    "group 2 Forms selected total=0\n"
    "group 3 Help selected total=0\n"
    "ver [0.01]\n"
    "postresetcopy\n";

TEST(Manifest, ReadsEveryKindOfLine) {
  // The group tags number the groups: group_bin is 0, group_db 1, group_user 2 and group_int 3. A
  // path is split after its last backslash, so "\windows\viewer.dll" becomes the folder
  // "\windows\" and the name "viewer.dll". Version and reset lines come first here but last in the
  // description.
  const std::string manifest =
      "<ver>0.01\r\n"
      "<postresetcopy>\r\n"
      "<group_bin>\r\n"
      "<label>Program Files\r\n"
      "<bin>\\windows\\viewer.dll 1.20\r\n"
      "<bin>Viewer.exe   1.20\r\n"
      "<group_db>\r\n"
      "<label>Settings\r\n"
      "<cfg>data\\viewer.cfg 0.03 viewer.exe 1.20 viewer.dll 1.10\r\n"
      "<group_user>\r\n"
      "<label>Forms\r\n"
      "<usr>forms\\form1.tpl 0.10\r\n"
      "<group_int>\r\n"
      "<label>Help\r\n"
      "<cvr>help\\viewer.hlp 2.00 viewerhlp.cab viewer.exe 1.20\r\n";
  EXPECT_EQ(Parse(manifest),
            "bin \\windows\\|viewer.dll|1.20\n"
            "bin |viewer.exe|1.20\n" +
                std::string(kEveryKindAfterBin));
}

// The text is a std::string and not a char pointer because one case carries a zero byte, which
// would otherwise cut it off.
struct LineCase {
  const char* what;
  std::string text;
  const char* expected;
};

TEST(Manifest, LineSplittingAndNormalising) {
  // A CR ends a line and takes the next byte with it, whatever that is. With "\r<bin>b.exe" the
  // lost byte is the "<", so the rest no longer starts a tag and the second entry vanishes; with
  // "\rX<bin>b.exe" only the X is lost. A LF alone leaves both tags on one line, and the first
  // entry's version stops after its four characters. The length 31 is two entries of 15 characters
  // and the zero byte between them.
  const LineCase cases[] = {
      {"last line without CR LF", "<bin>a.exe 1.00\r\n<bin>b.exe 2.00", "bin |a.exe|1.00\nbin |b.exe|2.00\n"},
      {"the byte after a CR is skipped unseen", "<bin>a.exe 1.00\r<bin>b.exe 2.00", "bin |a.exe|1.00\n"},
      {"whatever byte follows the CR", "<bin>a.exe 1.00\rX<bin>b.exe 2.00", "bin |a.exe|1.00\nbin |b.exe|2.00\n"},
      {"a LF alone does not end a line", "<bin>a.exe 1.00\n<bin>b.exe 2.00", "bin |a.exe|1.00\n"},
      {"leading blanks before <", " \t <bin>a.exe 1.00", "bin |a.exe|1.00\n"},
      {"other text before <", "x<bin>a.exe 1.00", ""},
      {"a zero byte ends the line", std::string("<bin>a.exe 1.00\0<bin>b.exe 2.00", 31), "bin |a.exe|1.00\n"},
      {"empty file", "", ""},
      {"only CR", "\r", ""},
      {"no tag lines", "hello\r\nworld\r\n", ""},
  };
  for (const LineCase& c : cases) EXPECT_EQ(Parse(c.text), c.expected) << c.what;
}

TEST(Manifest, FieldsAreTakenByPosition) {
  // A version is the next four characters, not the next word, so "1.0 b.exe" yields "1.0 " with
  // its blank and "1.2345" yields "1.23". A blank right after ">" makes the path empty, and
  // "viewer.exe" is then read as the version "view". When nothing but blanks follows the path, a
  // bin entry gets an empty version while a cfg entry keeps the blanks. A cvr line that stops
  // after its version names that version as its server file, and a dependency without a version is
  // left out.
  const LineCase cases[] = {
      {"tag and path lower-cased", "<BIN>\\Windows\\Viewer.DLL 1.20", "bin \\windows\\|viewer.dll|1.20\n"},
      {"label keeps its case after an upper-case group tag", "<GROUP_BIN>\r\n<LABEL>My Files",
       "group 0 My Files selected total=0\n"},
      {"blank right after >", "<bin> viewer.exe 1.20", "bin ||view\n"},
      {"path ending in a backslash", "<bin>dir\\ 1.00", "bin dir\\||1.00\n"},
      {"3-character version takes the blank after it", "<cfg>a.cfg 1.0 b.exe 1.20", "cfg |a.cfg|1.0  |b.exe|1.20\n"},
      {"long version cut to 4", "<bin>a.exe 1.2345", "bin |a.exe|1.23\n"},
      {"only blanks after a bin path", "<bin>a.exe   ", "bin |a.exe|\n"},
      {"only blanks after a cfg path", "<cfg>a.cfg   ", "cfg |a.cfg|   \n"},
      {"dependency name without version", "<cfg>a.cfg 0.01 b.exe", "cfg |a.cfg|0.01\n"},
      {"dependency version cut to 4", "<usr>u.dat 0.01 b.exe 1.2345 c.exe 2", "usr |u.dat|0.01 |b.exe|1.23 |c.exe|2\n"},
      {"blanks before the server file", "<cvr>x.hlp 2.00   x.cab", "cvr |x.hlp|2.00 server=x.cab\n"},
      {"cvr ending after its version", "<cvr>x.hlp 2.00", "cvr |x.hlp|2.00 server=2.00\n"},
      {"tab separates fields", "<bin>a.exe\t1.00", "bin |a.exe|1.00\n"},
      {"ver keeps a blank", "<ver> 1.20", "ver [ 1.2]\n"},
      {"ver of fewer characters", "<ver>1", "ver [1]\n"},
      {"later ver wins", "<ver>0.01\r\n<ver>0.02", "ver [0.02]\n"},
      {"unknown tag", "<foo>a.exe 1.00", ""},
      {"the publisher's digest, serial, product and expiry lines are unknown tags",
       "<group_bin>\r\n<sha256>a.exe 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\r\n"
       "<serial>20240101120000\r\n<product>Viewer\r\n<expires>2024-02-01T12:00:00Z\r\n<label>Files\r\n"
       "<bin>a.exe 1.00",
       "bin |a.exe|1.00\ngroup 0 Files selected total=0\n"},
      {"patch lines leave the entries, groups and group tag as they were",
       "<group_bin>\r\n<patch>a.exe " + std::string(64, 'b') + " update.patch.a.exe.bbbbbbbbbbbbbbbb.cccccccccccccccc 9 " +
           std::string(64, 'd') + "\r\n<label>Files\r\n<bin>a.exe 1.00\r\n<PATCH>a.exe\r\n<patch>",
       "bin |a.exe|1.00\ngroup 0 Files selected total=0\n"},
      {"blank inside the brackets", "<bin >a.exe 1.00", ""},
  };
  for (const LineCase& c : cases) EXPECT_EQ(Parse(c.text), c.expected) << c.what;
}

// Whoever trusts the manifest judges these lines, so none is dropped or merged here: a
// repeated or unreadable one must stay visible.
TEST(Manifest, KeepsEveryTrustLineAsWritten) {
  // Tags match in any case, but values stay as written: "x1" is kept although it is no number, and
  // an empty expiry line leaves an empty string and not a gap. Order is kept too.
  const formats::ManifestContent content = formats::ParseManifestText(
      "<SERIAL>12\r\n<serial>x1\r\n<Product>Viewer\r\n<expires>\r\n<expires>2024-02-01T12:00:00Z\r\n");
  EXPECT_EQ(content.serials, (std::vector<std::u16string>{u"12", u"x1"}));
  EXPECT_EQ(content.products, (std::vector<std::u16string>{u"Viewer"}));
  EXPECT_EQ(content.expiries, (std::vector<std::u16string>{u"", u"2024-02-01T12:00:00Z"}));
}

TEST(Manifest, EntriesThatAreNotFilesAreDropped) {
  // The check is on the last part of the path, so "x\.." is refused for its name "..", while
  // "..a.b" is an ordinary name. Control characters, 7F among them, are refused in the folder as
  // well. A LF can get that far because it does not end a line.
  const LineCase cases[] = {
      {"path without a version", "<bin>a.exe", ""},
      {"no > at all", "<bin", ""},
      {"name ..", "<bin>..\\.. 1.00\r\n<cfg>x\\.. 1.00", ""},
      {"name .", "<usr>. 1.00", ""},
      {"slash in the name", "<bin>a/b.exe 1.00\r\n<cvr>../x 1.00 x", ""},
      {"control character in the name", "<bin>a\x01.exe 1.00", ""},
      {"line break in the folder", "<bin>a\nb\\x.exe 1.00\r\n<cfg>c\x7f\\y.cfg 1.00", ""},
      {"a dropped line claims no name", "<bin>..\\.. 1.00\r\n<bin>x\\.. 2.00\r\n<bin>ok 1.00", "bin |ok|1.00\n"},
      {"dots inside a name are fine", "<bin>..a.b 1.00", "bin |..a.b|1.00\n"},
  };
  for (const LineCase& c : cases) EXPECT_EQ(Parse(c.text), c.expected) << c.what;
}

TEST(Manifest, TheFirstLineThatNamesAFileWins) {
  // Names are compared without their folder, and bin, cfg and usr lines share one set of names.
  // "a\x.exe" takes x.exe, so the later "b\x.exe" and the cfg line for x.exe are dropped; the usr
  // line takes y.dat ahead of the cfg line. Cvr lines stand outside this: both of them stay,
  // although bin already has x.exe.
  EXPECT_EQ(Parse("<bin>a\\x.exe 1.00\r\n"
                  "<bin>b\\x.exe 2.00\r\n"
                  "<cfg>x.exe 3.00\r\n"
                  "<usr>y.dat 1.00 dep 1.00\r\n"
                  "<cfg>y.dat 2.00\r\n"
                  "<cfg>z.cfg 1.00\r\n"
                  "<cvr>x.exe 1.00 x.cab\r\n"
                  "<cvr>x.exe 2.00 x.cab\r\n"),
            "bin a\\|x.exe|1.00\n"
            "cfg |z.cfg|1.00\n"
            "usr |y.dat|1.00 |dep|1.00\n"
            "cvr |x.exe|1.00 server=x.cab\n"
            "cvr |x.exe|2.00 server=x.cab\n");
}

TEST(Manifest, GroupsFollowTheCurrentGroupTag) {
  // A label needs a known group tag in force. One tag serves several labels, as "One" and "Two"
  // show, while an unknown tag beginning with "group" ends the current group, so "Groupx" is lost
  // instead of joining group 0. A label that is empty, or cut off before its ">", still makes a
  // group with an empty name.
  EXPECT_EQ(Parse("<label>Before any group\r\n"
                  "<group_other>\r\n"
                  "<label>Other\r\n"
                  "<group_bin>\r\n"
                  "<label>One\r\n"
                  "<label>Two\r\n"
                  "<groupx>\r\n"
                  "<label>Groupx\r\n"
                  "<group_int>\r\n"
                  "<label>\r\n"
                  "<label"),
            "group 0 One selected total=0\n"
            "group 0 Two selected total=0\n"
            "group 3  selected total=0\n"
            "group 3  selected total=0\n");
}

TEST(Manifest, AWebPageStopsTheParseWhereItShows) {
  // What was read before the page's mark stays in the content: a.exe is kept and b.exe is not.
  // Callers must therefore look at the web page flag and not take a non-empty result for a whole
  // manifest. The "!" counts only directly after "<", and the html tag only without attributes.
  const LineCase cases[] = {
      {"doctype", "<bin>a.exe 1.00\r\n<!DOCTYPE html>\r\n<bin>b.exe 1.00", "bin |a.exe|1.00\nwebpage\n"},
      {"html comment", "<!-- comment -->", "webpage\n"},
      {"indented doctype", "   <!doctype html>", "webpage\n"},
      {"html tag in any case", "<postresetcopy>\r\n<HTML>\r\n<ver>1.00", "postresetcopy\nwebpage\n"},
      {"html with attributes is just an unknown tag", "<html lang=en>\r\n<bin>a.exe 1.00", "bin |a.exe|1.00\n"},
      {"! later in the line", "<b!n>a.exe 1.00", ""},
  };
  for (const LineCase& c : cases) EXPECT_EQ(Parse(c.text), c.expected) << c.what;
}

TEST(Manifest, BytesAboveAsciiSurviveUnchanged) {
  // Each byte becomes one UTF-16 unit, so the two bytes C3 84 are read as U+00C3 U+0084 and not
  // decoded to one letter. Neither lower-casing nor the control character check touches them, and
  // Narrow gives back the same bytes.
  const formats::ManifestContent m = formats::ParseManifestText("<group_bin>\r\n<label>Caf\xc3\xa9 \xc3\x84\r\n<bin>\xc3\x84.exe 1.00");
  ASSERT_EQ(m.bin.GetCount(), 1u);
  EXPECT_EQ(m.bin.GetHead().m_strName, u"\u00c3\u0084.exe");
  EXPECT_EQ(platform::Narrow(m.groups.GetHead().m_strLabel), "Caf\xc3\xa9 \xc3\x84");
}

}  // namespace

namespace {

// What the publisher writes is what the client reads: every kind of line, written
// from a draft, comes back as the same records.
TEST(Manifest, IsReadAsItIsWritten) {
  formats::ManifestDraft draft;
  draft.clientVersion = "0.01";
  draft.postResetCopy = true;
  // The formatter writes these kinds as group_bin, group_db, group_user and group_int; the entry
  // tags below use other words for the last three.
  draft.groups = {{formats::kindBin, "Program Files"}, {formats::kindCfg, "Settings"}, {formats::kindUsr, "Forms"}, {formats::kindCvr, "Help"}};
  draft.entries = {
      {formats::kindBin, "\\windows\\viewer.dll", "1.20", "", {}},
      {formats::kindCfg, "data\\viewer.cfg", "0.03", "", {{"viewer.exe", "1.20"}, {"viewer.dll", "1.10"}}},
      {formats::kindUsr, "forms\\form1.tpl", "0.10", "", {}},
      {formats::kindCvr, "help\\viewer.hlp", "2.00", "viewerhlp.cab", {{"viewer.exe", "1.20"}}},
  };
  const std::string digest(64, 'a');
  draft.digests = {{"viewer.dll", 12, *formats::Sha256Digest::FromHex(digest)}};
  draft.serial = 20240101120000u;
  draft.product = "Viewer";
  draft.expires = 1700000000;  // 2023-11-14 22:13:20 UTC

  const std::string bytes = formats::FormatManifestText(draft);
  // The order is fixed: client version, flags, groups, entries, digests, and then serial, product
  // and expiry. Any change to it changes the published bytes, and with them whatever was computed
  // over those bytes.
  EXPECT_EQ(bytes,
            "<ver>0.01\r\n<postresetcopy>\r\n"
            "<group_bin>\r\n<label>Program Files\r\n<group_db>\r\n<label>Settings\r\n"
            "<group_user>\r\n<label>Forms\r\n<group_int>\r\n<label>Help\r\n"
            "<bin>\\windows\\viewer.dll 1.20\r\n"
            "<cfg>data\\viewer.cfg 0.03 viewer.exe 1.20 viewer.dll 1.10\r\n"
            "<usr>forms\\form1.tpl 0.10\r\n"
            "<cvr>help\\viewer.hlp 2.00 viewerhlp.cab viewer.exe 1.20\r\n"
            "<sha256>viewer.dll 12 " + digest + "\r\n"
            "<serial>20240101120000\r\n<product>Viewer\r\n<expires>2023-11-14T22:13:20Z\r\n");
  const formats::ManifestContent read = formats::ParseManifestText(bytes);
  // The groups all stand before the entries here, while the hand-written manifest in the first
  // test mixes them. Both read the same, because an entry's kind comes from its own tag and not
  // from the group tag above it.
  EXPECT_EQ(Describe(read),
            "bin \\windows\\|viewer.dll|1.20\n" + std::string(kEveryKindAfterBin));
  ASSERT_EQ(read.digests.size(), 1u);
  EXPECT_EQ(read.digests[0].serverFile, "viewer.dll");
  EXPECT_EQ(read.digests[0].size, 12);
  EXPECT_EQ(read.digests[0].sha256.Hex(), digest);
  EXPECT_EQ(read.serials, (std::vector<std::u16string>{u"20240101120000"}));
  EXPECT_EQ(read.products, (std::vector<std::u16string>{u"Viewer"}));
  EXPECT_EQ(read.expiries, (std::vector<std::u16string>{u"2023-11-14T22:13:20Z"}));
}

// One line announces the immutable names of every file and patch, only the one folder
// the publisher writes; the entries around it read as without it, which is all a client
// of the original format (to which it is an unknown tag) sees.
TEST(Manifest, TheImmutableNamesLine) {
  // The value must match as a whole, apart from case. A missing slash, a longer path or a trailing
  // blank each leave the flag off.
  const struct {
    const char* what;
    const char* line;
    bool announced;
  } cases[] = {
      {"as the publisher writes it", "<by-hash>update.by-hash/", true},
      {"in another case", "<BY-HASH>Update.By-Hash/", true},
      {"without its slash", "<by-hash>update.by-hash", false},
      {"another folder", "<by-hash>../elsewhere/", false},
      {"a folder below it", "<by-hash>update.by-hash/x/", false},
      {"a blank after it", "<by-hash>update.by-hash/ ", false},
  };
  for (const auto& c : cases) {
    // The line stands between the group's label and an entry, so a parser that let it disturb the
    // current group or the next line would fail the comparison with the plain manifest below.
    const std::string text = std::string("<group_bin>\r\n<label>Files\r\n") + c.line + "\r\n<bin>a.exe 1.00\r\n";
    const formats::ManifestContent read = formats::ParseManifestText(text);
    EXPECT_EQ(read.immutableNames, c.announced) << c.what;
    EXPECT_EQ(Describe(read), Describe(formats::ParseManifestText("<group_bin>\r\n<label>Files\r\n<bin>a.exe 1.00\r\n")))
        << c.what;
  }
  formats::ManifestDraft draft;
  draft.clientVersion = "0.01";
  draft.immutableNames = true;
  draft.serial = 1;
  draft.product = "Viewer";
  const std::string bytes = formats::FormatManifestText(draft);
  EXPECT_EQ(bytes, "<ver>0.01\r\n<by-hash>update.by-hash/\r\n<serial>1\r\n<product>Viewer\r\n");
  EXPECT_TRUE(formats::ParseManifestText(bytes).immutableNames);
  // The immutable name is the digest alone inside the announced folder; the file's own name plays
  // no part in it.
  EXPECT_EQ(formats::ImmutableName(std::string(64, 'a')), u"update.by-hash/" + std::u16string(64, u'a'));
}

// Puts the fields in the order of a patch line, with single blanks, so that a parsed patch can be
// compared directly with the text it came from.
std::string PatchText(const formats::FilePatch& p) {
  return platform::Narrow(p.serverFile) + " " + p.fromSha256 + " " + platform::Narrow(p.patchFile) + " " +
         std::to_string(p.size) + " " + p.sha256;
}

std::vector<std::string> PatchesIn(std::string_view manifest) {
  std::vector<std::string> texts;
  // The loop binds to a member of the temporary content, which keeps the whole temporary alive
  // until the loop ends. Fetching the patches through a function that returns a reference would
  // not promise that.
  for (const formats::FilePatch& p : formats::ParseManifestText(manifest).patches) texts.push_back(PatchText(p));
  return texts;
}

// Patch lines go between the digests and the serial; the lines around them are written
// as they were before patches existed.
TEST(Manifest, PatchLinesAreReadAsTheyAreWritten) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  formats::ManifestDraft draft;
  draft.clientVersion = "0.01";
  draft.entries = {{formats::kindBin, "viewer.exe", "1.20", "", {}}};
  draft.digests = {{"viewer.exe", 1000, *formats::Sha256Digest::FromHex(a)}};
  // Two patches for one file must both survive, since each starts from a different reference
  // digest. The digests b and c trade places between them, so a reader or writer that mixed up the
  // reference digest with the patch's own would be caught.
  draft.patches = {{u"viewer.exe", b, u"update.patch.viewer.exe.1", 40, c},
                   {u"viewer.exe", c, u"update.patch.viewer.exe.2", 7, b}};
  draft.serial = 5;
  draft.product = "Viewer";
  const std::string bytes = formats::FormatManifestText(draft);
  EXPECT_EQ(bytes, "<ver>0.01\r\n<bin>viewer.exe 1.20\r\n<sha256>viewer.exe 1000 " + a +
                       "\r\n<patch>viewer.exe " + b + " update.patch.viewer.exe.1 40 " + c +
                       "\r\n<patch>viewer.exe " + c + " update.patch.viewer.exe.2 7 " + b +
                       "\r\n<serial>5\r\n<product>Viewer\r\n");
  const formats::ManifestContent read = formats::ParseManifestText(bytes);
  ASSERT_EQ(read.patches.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(PatchText(read.patches[i]), PatchText(draft.patches[i]));
  EXPECT_EQ(read.digests.size(), 1u);
  EXPECT_EQ(Describe(read), "bin |viewer.exe|1.20\nver [0.01]\n");
}

TEST(Manifest, PatchLinesOfAnotherShapeAreDropped) {
  const std::string from(64, 'b'), hash(64, 'c');
  // The normal form: names and digests in lower case, one blank between fields. The upper-case
  // line in the table, with its runs of blanks and a tab, must come out as exactly this text.
  const std::string good = "viewer.exe " + from + " update.patch.x 40 " + hash;
  struct Case {
    const char* what;
    std::string line;
    std::vector<std::string> expected;
  };
  // A line needs exactly five fields, and one bad field drops the whole line. The size
  // 9999999999999999999 has digits only but lies above 9223372036854775807, the largest signed
  // 64-bit number. Patch names must be plain file names: both "/" and "\" are refused, as is "..".
  const Case cases[] = {
      {"well formed", "<patch>" + good, {good}},
      {"tag, names and digests in upper case, several blanks and a tab",
       "<PATCH>Viewer.EXE  " + std::string(64, 'B') + "\tUpdate.Patch.X 40   " + std::string(64, 'C'), {good}},
      {"a field missing", "<patch>viewer.exe " + from + " update.patch.x " + hash, {}},
      {"a field too many", "<patch>" + good + " extra", {}},
      {"a reference digest too short", "<patch>viewer.exe " + from.substr(1) + " update.patch.x 40 " + hash, {}},
      {"a reference digest that is not hex", "<patch>viewer.exe " + std::string(64, 'g') + " update.patch.x 40 " + hash, {}},
      {"a size that is not a number", "<patch>viewer.exe " + from + " update.patch.x -40 " + hash, {}},
      {"a size too long to hold", "<patch>viewer.exe " + from + " update.patch.x 9999999999999999999 " + hash, {}},
      {"a patch digest that is not hex", "<patch>viewer.exe " + from + " update.patch.x 40 " + std::string(64, 'z'), {}},
      {"a patch in another folder", "<patch>viewer.exe " + from + " ../update.patch.x 40 " + hash, {}},
      {"a patch named ..", "<patch>viewer.exe " + from + " .. 40 " + hash, {}},
      // The device's separator: the download folder's name before it would lead elsewhere.
      {"a patch in a device folder", "<patch>viewer.exe " + from + " update.patch.\\..\\..\\startup\\x.lnk 40 " + hash, {}},
      {"a patch below the download folder", "<patch>viewer.exe " + from + " update.patch.x\\y 40 " + hash, {}},
      {"no fields", "<patch>", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(PatchesIn(c.line), c.expected) << c.what;
}

// Digests are held as their bytes: every hex digit, either case, must come back as written.
TEST(Manifest, DigestLinesOfAnotherShapeAreDropped) {
  const std::string hex = "0123456789abcdef00ff10e0badc0ffee0ddf00d5eed1234567890abcdef0f9a";
  const std::string good = "viewer.exe 12 " + hex;
  struct Case {
    const char* what;
    std::string line;
    std::vector<std::string> expected;
  };
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The wrong digits sit just outside the hex ranges: "g" follows "f", and ":" follows "9" in
  // ASCII. Both cases keep the length at 64, so only the check on the digit itself can refuse
  // them, once at each end of the digest.
  const Case cases[] = {
      {"well formed", "<sha256>" + good, {good}},
      {"tag, name and digest in upper case, several blanks and a tab", "<SHA256>Viewer.EXE  12\t" + upper, {good}},
      {"a digest too short", "<sha256>viewer.exe 12 " + hex.substr(1), {}},
      {"a digest too long", "<sha256>viewer.exe 12 " + hex + "0", {}},
      {"a digest whose last digit is not hex", "<sha256>viewer.exe 12 " + hex.substr(0, 63) + "g", {}},
      {"a digest whose first digit is not hex", "<sha256>viewer.exe 12 :" + hex.substr(1), {}},
      {"a size that is not a number", "<sha256>viewer.exe -12 " + hex, {}},
      {"a field too many", "<sha256>" + good + " extra", {}},
      {"no fields", "<sha256>", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> read;
    // Several fields are joined again as they stand on the line, and Hex writes lower case, which
    // is why the upper-case line is expected to equal the lower-case text.
    for (const formats::FileDigest& d : formats::ParseManifestText(c.line).digests)
      read.push_back(d.serverFile + " " + std::to_string(d.size) + " " + d.sha256.Hex());
    EXPECT_EQ(read, c.expected) << c.what;
  }
}

TEST(Manifest, LayoutNamesGiveTheKindsTheirTags) {
  // Group names are the part after "group_" in the tag, so the cfg kind is called "db" here and
  // "cfg" names no group. Entry names are the entry tags themselves; a name from the wrong set
  // gives nullopt and not a default kind.
  EXPECT_EQ(formats::GroupKindNamed("bin"), formats::kindBin);
  EXPECT_EQ(formats::GroupKindNamed("db"), formats::kindCfg);
  EXPECT_EQ(formats::GroupKindNamed("user"), formats::kindUsr);
  EXPECT_EQ(formats::GroupKindNamed("int"), formats::kindCvr);
  EXPECT_EQ(formats::GroupKindNamed("cfg"), std::nullopt);
  EXPECT_EQ(formats::EntryKindNamed("cvr"), formats::kindCvr);
  EXPECT_EQ(formats::EntryKindNamed("group_bin"), std::nullopt);
}

}  // namespace
