// Key sets: the file read back as written, what a damaged file gets wrong, and the
// chain rule as a table of attacks on the step from one version to the next.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "updater/verify/key_set.h"
#include "updater/verify/signature.h"

namespace verify {
namespace {

// Uses EXPECT_TRUE because the fatal ASSERT macros contain a bare return, which does not compile
// in a function that returns a value.
KeyPair NewKey() {
  platform::Result<KeyPair> pair = GenerateKeyPair();
  EXPECT_TRUE(pair.ok());
  return *pair;
}

// GoogleTest builds a new fixture object for each test, so the eight key pairs are generated
// afresh and no test can rely on a particular key id. The helpers take pointers to these members,
// which stay valid for the whole test.
class KeySets : public ::testing::Test {
 protected:
  // Today's key, then three offline roots and an online release key.
  KeyPair today = NewKey(), r1 = NewKey(), r2 = NewKey(), r3 = NewKey(), r4 = NewKey(), release = NewKey(),
          release3 = NewKey(), stranger = NewKey();

  // Copies the public halves in the order given and checks nothing, so a test can also describe a
  // set whose threshold and roots do not fit together.
  KeySet Set(std::uint64_t version, std::uint32_t threshold, std::vector<const KeyPair*> roots,
             std::vector<const KeyPair*> releases) {
    KeySet set;
    set.version = version;
    set.threshold = threshold;
    for (const KeyPair* key : roots) set.roots.push_back(key->publicKey);
    for (const KeyPair* key : releases) set.releases.push_back(key->publicKey);
    return set;
  }
  // Signs the exact text passed in, so a signature belongs to that text alone. The last argument
  // is a constant, which keeps the signed input independent of the clock.
  std::string SignedBy(const std::string& text, const KeyPair& key) {
    platform::Result<std::string> signature = SignKeySet(key.secretKey, text, 1700000000);
    EXPECT_TRUE(signature.ok()) << signature.error().message();
    return *signature;
  }
  // Gives one signature for each pointer, in the same order and without removing repeats: passing
  // r1 twice yields two signatures by r1, which the case about signing twice needs.
  std::vector<std::string> SignedBy(const std::string& text, std::vector<const KeyPair*> keys) {
    std::vector<std::string> out;
    for (const KeyPair* key : keys) out.push_back(SignedBy(text, *key));
    return out;
  }
};

TEST_F(KeySets, AFileReadsBackAsWrittenAndADamagedOneSaysWhat) {
  // r1 is listed both as a root and as a release key, while r2 is a root only. The checks below
  // thus show that one key may hold both roles and that the roles are told apart.
  const KeySet set = Set(2, 2, {&r1, &r2, &r3}, {&release, &r1});
  const std::string text = FormatKeySet(set);
  const platform::Result<KeySet> read = ParseKeySet(text);
  ASSERT_TRUE(read.ok()) << read.error().message();
  // Formatting the parsed set again and comparing the text covers everything the format writes,
  // including the order of the keys.
  EXPECT_EQ(FormatKeySet(*read), text);
  EXPECT_EQ(read->version, 2u);
  EXPECT_TRUE(read->IsRoot(r1.publicKey.keyId) && read->IsRelease(r1.publicKey.keyId));
  EXPECT_FALSE(read->IsRelease(r2.publicKey.keyId));

  const std::string rootLine = "root " + KeyIdText(r1.publicKey.keyId) + " " + PublicKeyLine(r1.publicKey) + "\n";
  const std::string releaseLine =
      "release " + KeyIdText(release.publicKey.keyId) + " " + PublicKeyLine(release.publicKey) + "\n";
  const std::string head = "updater key set\nversion 2\nthreshold 1\n";
  // says is a fragment that the error message must contain, not the whole message; name only
  // labels the case when it fails.
  struct Case {
    const char* name;
    std::string text;
    const char* says;
  };
  // The pieces above are joined so that a case breaks one rule while the rest stays valid;
  // otherwise another check could refuse the text first. Cutting 5 characters removes the final
  // newline and four characters of the key line. The CR LF case swaps the newline of rootLine for
  // "\r\n". The case with a foreign id pairs r2's id with r1's key.
  const Case cases[] = {
      {"empty", "", "is empty"},
      {"cut in a line", text.substr(0, text.size() - 5), "ends in the middle of a line"},
      {"CR LF", head + rootLine.substr(0, rootLine.size() - 1) + "\r\n" + releaseLine, "holds a CR"},
      {"another heading", "key set\nversion 2\nthreshold 1\n" + rootLine + releaseLine, "does not start with"},
      {"version 0", "updater key set\nversion 0\nthreshold 1\n" + rootLine + releaseLine, "no \"version N\""},
      {"version with a leading zero", "updater key set\nversion 02\nthreshold 1\n" + rootLine + releaseLine,
       "no \"version N\""},
      {"no threshold", "updater key set\nversion 2\n" + rootLine + releaseLine, "no \"threshold K\""},
      {"threshold above the roots", "updater key set\nversion 2\nthreshold 2\n" + rootLine + releaseLine,
       "asks for 2 signatures of its 1 root keys"},
      {"no root", head + releaseLine, "names no root key"},
      {"no release key", head + rootLine, "names no release key"},
      {"a root twice", head + rootLine + rootLine + releaseLine, "line 5 names the root key"},
      {"a root after a release key", head + releaseLine + rootLine, "the root keys come before the release keys"},
      {"an unknown line", head + rootLine + "owner someone\n" + releaseLine, "line 5 is not \"root ID KEY\""},
      {"an id that is not its key's",
       head + "root " + KeyIdText(r2.publicKey.keyId) + " " + PublicKeyLine(r1.publicKey) + "\n" + releaseLine,
       "names key id"},
      {"a key that is no key", head + "root 0011223344556677 RWQnotakey\n" + releaseLine, "line 4: the public key"},
  };
  for (const Case& c : cases) {
    const platform::Result<KeySet> parsed = ParseKeySet(c.text);
    // Fatal, because the lines below read the error, which exists only when parsing failed. The
    // EXPECT checks after it let the remaining cases run.
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.kind(), platform::ErrorKind::Malformed) << c.name;
    EXPECT_NE(parsed.error().message().find(c.says), std::string::npos) << c.name << ": " << parsed.error().message();
  }
}

// The device holds `current`; the server offers a set and its signatures.
TEST_F(KeySets, EachStepNeedsBothThresholdsAndTheNextVersion) {
  // A set made from a single key is the starting point of the chain. The refusals expected below
  // show it as version 1 with a threshold of 1, so today's signature alone satisfies the old side
  // of the step to version 2.
  const KeySet one = KeySetOfKey(today.publicKey);
  const KeySet two = Set(2, 2, {&r1, &r2, &r3}, {&release});
  const std::string twoText = FormatKeySet(two);
  // Version 3 loses r3 (lost or leaked) and takes r4: r1 and r2 carry it.
  const std::string threeText = FormatKeySet(Set(3, 2, {&r1, &r2, &r4}, {&release3}));
  // refusal is a fragment of the expected message, or null when the step must be accepted.
  // signatures holds whole signature files as text.
  struct Case {
    const char* name;
    KeySet current;
    std::string offered;
    std::vector<std::string> signatures;
    const char* refusal;  // null: taken
  };
  // "threshold 2" is 11 characters long and its replacement has the same length, so a single digit
  // changes. The result is still a well-formed set, and only the signatures made over twoText can
  // give the change away.
  std::string twoChanged = twoText;
  twoChanged.replace(twoChanged.find("threshold 2"), 11, "threshold 1");
  // A step counts signatures twice, against the old roots and against the new ones. From version 2
  // (r1, r2, r3) to version 3 (r1, r2, r4), r1 and r2 are in both sets and reach both thresholds
  // of 2. With r1, r4 and a stranger, the new side has two but the old side has only r1, so the
  // step is refused.
  const Case cases[] = {
      {"today's key and two of the new roots", one, twoText, SignedBy(twoText, {&today, &r1, &r3}), nullptr},
      {"every root signs", one, twoText, SignedBy(twoText, {&today, &r1, &r2, &r3}), nullptr},
      {"a set losing one of three roots, recovered by the other two", two, threeText,
       SignedBy(threeText, {&r1, &r2}), nullptr},
      {"an older set served again", two, twoText, SignedBy(twoText, {&today, &r1, &r2}),
       "version 2 is not newer than the device's version 2: an older set served again is refused"},
      {"version 1 served to a device on version 2", two, FormatKeySet(one), SignedBy(FormatKeySet(one), {&today}),
       "version 1 is not newer than the device's version 2"},
      {"a skipped version", one, threeText, SignedBy(threeText, {&today, &r1, &r2, &r4}),
       "version 3 skips a version: the device holds version 1 and takes only version 2 next"},
      {"too few of the old set: today's key did not sign", one, twoText, SignedBy(twoText, {&r1, &r2, &r3}),
       "version 2 is signed by 0 of the root keys of the device's version 1, which asks for 1"},
      {"too few of its own", one, twoText, SignedBy(twoText, {&today, &r1}),
       "version 2 is signed by 1 of the root keys of its own, which asks for 2"},
      {"one root signing twice counts once", one, twoText, SignedBy(twoText, {&today, &r1, &r1}),
       "version 2 is signed by 1 of the root keys of its own"},
      {"too few of the old set on the recovery: the lost key's place taken by a stranger", two, threeText,
       SignedBy(threeText, {&r1, &r4, &stranger}),
       "version 3 is signed by 1 of the root keys of the device's version 2, which asks for 2"},
      {"a retired key counts for nothing", two, threeText, SignedBy(threeText, {&r1, &today}),
       "a root key of neither version 2 nor version 3 (a retired or a foreign key)"},
      {"a signature of another file", one, twoChanged, SignedBy(twoText, {&today, &r1, &r2}),
       "is signed by 0 of the root keys of the device's version 1"},
      {"a signature forged under a root's id", one, twoText,
       [&] {
         // today satisfies version 1, but r1 is only one of the two signatures that version 2 asks
         // for. The forged one would fill the gap if it were counted by its id alone.
         std::vector<std::string> signatures = SignedBy(twoText, {&today, &r1});
         platform::Result<SignatureFile> forged = Sign(stranger.secretKey, twoText, "forged");
         // The id is replaced after signing, so the file points to r2 while the signature was made
         // with the stranger's key. Checking it with r2's public key must fail.
         forged->keyId = r2.publicKey.keyId;
         signatures.push_back(WriteSignatureFile(*forged));
         return signatures;
       }(),
       "does not verify"},
      {"a signature file that is not one", one, twoText,
       [&] {
         std::vector<std::string> signatures = SignedBy(twoText, {&today, &r1});
         // The entry has a comment line but no decodable signature after it. The expected refusal
         // names the unreadable signature rather than a low count.
         signatures.push_back("untrusted comment: x\nnot base64\n");
         return signatures;
       }(),
       "a signature cannot be read"},
      {"a file that is no set", one, "updater key set\nversion 2\n", SignedBy(twoText, {&today, &r1, &r2}),
       "the key set has no \"threshold K\""},
  };
  for (const Case& c : cases) {
    const platform::Result<KeySet> next = CheckNextKeySet(c.current, c.offered, c.signatures);
    // Accepted steps end here, since there is no error to read; continue keeps them away from the
    // refusal checks below.
    if (c.refusal == nullptr) {
      EXPECT_TRUE(next.ok()) << c.name << ": " << next.error().message();
      continue;
    }
    ASSERT_FALSE(next.ok()) << c.name;
    EXPECT_NE(next.error().message().find(c.refusal), std::string::npos) << c.name << ": " << next.error().message();
  }
}

}  // namespace
}  // namespace verify
