/*
 * Reads, writes and signs the list of root and release keys, and decides whether a new list may
 * follow the current one. ParseKeySet accepts one strict text form, and SignKeySet and
 * CheckNextKeySet both go through it before they use a text. Signatures cover the text's exact
 * bytes, so the text must be handed on unchanged, not parsed and written again. A new set needs
 * enough root signatures by the old set's count and by its own.
 */
#include "updater/verify/key_set.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include "updater/verify/file_text.h"
#include "updater/verify/signature.h"

namespace verify {

namespace {

constexpr std::string_view kHeading = "updater key set";

// Malformed is for a text that breaks the format, Refused for a well-formed set that may not
// follow the current one.
platform::Error Malformed(const std::string& why) {
  return platform::Error(platform::ErrorKind::Malformed, "the key set " + why);
}
platform::Error Refused(const std::string& why) { return platform::Error(platform::ErrorKind::Refused, why); }

// Takes one spelling per number: "7" and "0" pass, while "07", "+7", "7 " and an empty text fail.
// A number too large for the type fails as well instead of wrapping round.
template <typename Number>
bool ReadNumber(std::string_view text, Number& out) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

bool Names(const std::vector<PublicKey>& keys, const KeyId& id) {
  return std::any_of(keys.begin(), keys.end(), [&](const PublicKey& key) { return key.keyId == id; });
}

std::string VersionText(std::uint64_t version) { return "version " + std::to_string(version); }

}  // namespace

bool KeySet::IsRoot(const KeyId& id) const { return Names(roots, id); }
bool KeySet::IsRelease(const KeyId& id) const { return Names(releases, id); }
// The pointer leads into this set's own list, so it is good only while the set lives and its
// releases stay unchanged; null where no release key has the id.
const PublicKey* KeySet::Release(const KeyId& id) const {
  for (const PublicKey& key : releases)
    if (key.keyId == id) return &key;
  return nullptr;
}

std::string KeyIdsText(const std::vector<PublicKey>& keys) {
  std::string text;
  for (const PublicKey& key : keys) text += (text.empty() ? "" : ", ") + KeyIdText(key.keyId);
  return text;
}

// A set in which one key plays both parts; version and threshold keep the defaults of KeySet.
KeySet KeySetOfKey(const PublicKey& key) {
  KeySet set;
  set.roots = {key};
  set.releases = {key};
  return set;
}

// Stops at the first fault and names it. The order is fixed: heading, version, threshold, root
// keys, release keys. Blank lines and unknown lines are faults too.
platform::Result<KeySet> ParseKeySet(std::string_view text) {
  if (text.empty()) return Malformed("is empty");
  // Catches a text cut short inside its last line. back() needs at least one character, which the
  // check above ensures.
  if (text.back() != '\n') return Malformed("ends in the middle of a line");
  // Lines drops a "\r\n" as it does a "\n", so without this check two texts with different bytes
  // would read as the same set.
  if (text.find('\r') != std::string_view::npos) return Malformed("holds a CR: its lines end in LF alone");
  std::vector<std::string_view> lines = detail::Lines(text);
  if (lines.empty() || lines[0] != kHeading) return Malformed("does not start with \"" + std::string(kHeading) + "\"");
  KeySet set;
  // Gives what follows the name and one blank: "version 7" yields "7". "versions 7" yields
  // nothing, since the character after the name must be a blank; the size check keeps that look-up
  // inside the line.
  auto field = [&](size_t at, std::string_view name) -> std::optional<std::string_view> {
    if (at >= lines.size() || !lines[at].starts_with(name) || lines[at].size() <= name.size() ||
        lines[at][name.size()] != ' ')
      return std::nullopt;
    return lines[at].substr(name.size() + 1);
  };
  const std::optional<std::string_view> version = field(1, "version");
  if (!version || !ReadNumber(*version, set.version) || set.version == 0)
    return Malformed("has no \"version N\" (N from 1) on line 2");
  const std::optional<std::string_view> threshold = field(2, "threshold");
  // A threshold of 0 would let a set pass with no signature at all.
  if (!threshold || !ReadNumber(*threshold, set.threshold) || set.threshold == 0)
    return Malformed("has no \"threshold K\" (K from 1) on line 3");
  // Keyed by role and id: one key may be both root and release, but not twice in the same role. A
  // root listed twice would swell the count that the threshold is held against, though
  // CheckNextKeySet counts its signatures once.
  std::set<std::pair<bool, KeyId>> seen;
  for (size_t at = 3; at < lines.size(); ++at) {
    const std::string where = "line " + std::to_string(at + 1);
    const std::string_view line = lines[at];
    const bool root = line.starts_with("root ");
    if (!root && !line.starts_with("release ")) return Malformed(where + " is not \"root ID KEY\" or \"release ID KEY\"");
    // 5 and 8 are the lengths of "root " and "release ", blank included.
    const std::string_view rest = line.substr(root ? 5 : 8);
    const size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return Malformed(where + " has no key after its key id");
    const platform::Result<PublicKey> key = ParsePublicKeyLine(rest.substr(blank + 1));
    if (!key.ok()) return Malformed(where + ": " + key.error().message());
    // The id written in the line must be the one its key carries, so a reader who goes by the ids
    // is not misled about the keys. Texts are compared, so another spelling of the same id fails
    // too.
    if (rest.substr(0, blank) != KeyIdText(key->keyId))
      return Malformed(where + " names key id " + std::string(rest.substr(0, blank)) + ", but its key is " +
                       KeyIdText(key->keyId));
    if (root && !set.releases.empty()) return Malformed(where + ": the root keys come before the release keys");
    if (!seen.insert({root, key->keyId}).second)
      return Malformed(where + " names the " + std::string(root ? "root" : "release") + " key " +
                       KeyIdText(key->keyId) + " a second time");
    (root ? set.roots : set.releases).push_back(*key);
  }
  if (set.roots.empty()) return Malformed("names no root key");
  if (set.releases.empty()) return Malformed("names no release key");
  // Three signatures asked of two root keys could never be had, and no such set could pass its own
  // count.
  if (set.threshold > set.roots.size())
    return Malformed("asks for " + std::to_string(set.threshold) + " signatures of its " +
                     std::to_string(set.roots.size()) + " root keys");
  return set;
}

// Writes the layout that ParseKeySet reads, roots first and a line feed at the end. It checks
// nothing itself: a set with no root key is written out, and ParseKeySet then refuses it.
std::string FormatKeySet(const KeySet& set) {
  std::string text = std::string(kHeading) + "\nversion " + std::to_string(set.version) + "\nthreshold " +
                     std::to_string(set.threshold) + "\n";
  for (const PublicKey& key : set.roots) text += "root " + KeyIdText(key.keyId) + " " + PublicKeyLine(key) + "\n";
  for (const PublicKey& key : set.releases) text += "release " + KeyIdText(key.keyId) + " " + PublicKeyLine(key) + "\n";
  return text;
}

platform::Result<std::string> SignKeySet(const SecretKey& key, std::string_view setText, std::int64_t now) {
  // Parsed first, so a malformed set is never signed, and for its version, which goes into the
  // note signed along with the time and the file name. The signature is made over setText as
  // given.
  const platform::Result<KeySet> set = ParseKeySet(setText);
  if (!set.ok()) return set.error();
  const platform::Result<SignatureFile> signature =
      Sign(key, setText, "timestamp:" + std::to_string(now) + "\tfile:update.keys\tversion:" +
                             std::to_string(set->version));
  if (!signature.ok()) return signature.error();
  return WriteSignatureFile(*signature);
}

// Returns the parsed new set when it may replace `current`, which is left unchanged. A signature
// that does not count is passed over with a note, so a stray one cannot spoil enough good ones.
platform::Result<KeySet> CheckNextKeySet(const KeySet& current, std::string_view nextText,
                                         const std::vector<std::string>& signatures) {
  platform::Result<KeySet> parsed = ParseKeySet(nextText);
  if (!parsed.ok()) return parsed.error();
  const KeySet& next = *parsed;
  const std::string named = VersionText(next.version);
  if (next.version <= current.version)
    return Refused(named + " is not newer than the device's " + VersionText(current.version) +
                   ": an older set served again is refused");
  // A device at version 4 takes 5, but neither 4 nor 6. Going one step at a time means that each
  // set is vouched for by the roots of the one just before it.
  if (next.version != current.version + 1)
    return Refused(named + " skips a version: the device holds " + VersionText(current.version) +
                   " and takes only " + VersionText(current.version + 1) + " next");

  // Each key counts once, however many of its signatures come.
  std::set<KeyId> byOld, byNew;
  // Reasons why signatures were passed over; they are shown only if the set is refused in the end.
  std::string notes;
  auto note = [&](const std::string& text) { notes += "; " + text; };
  for (const std::string& text : signatures) {
    const platform::Result<SignatureFile> signature = ParseSignatureFile(text);
    if (!signature.ok()) {
      note("a signature cannot be read: " + signature.error().message());
      continue;
    }
    const std::string by = KeyIdText(signature->keyId);
    // Only root keys count here. A release key's signature is passed over unless the same id is
    // also a root of one of the sets.
    const bool oldRoot = current.IsRoot(signature->keyId), newRoot = next.IsRoot(signature->keyId);
    if (!oldRoot && !newRoot) {
      note("the signature by key " + by + " counts for nothing: it is a root key of neither " +
           VersionText(current.version) + " nor " + VersionText(next.version) + " (a retired or a foreign key)");
      continue;
    }
    // Used only for the message when nothing verifies. It is set by then, because the id is a root
    // of at least one set; where both name it, the new set's key is the one kept.
    const PublicKey* key = nullptr;
    for (const std::vector<PublicKey>* roots : {&current.roots, &next.roots})
      for (const PublicKey& root : *roots)
        if (root.keyId == signature->keyId) key = &root;
    // A key id both sets name with different keys verifies against each, and counts only where it does.
    const auto verifies = [&](const KeySet& set) {
      for (const PublicKey& root : set.roots)
        if (root.keyId == signature->keyId && Verify(root, *signature, nextText).ok()) return true;
      return false;
    };
    // One signature can count on both sides. With old roots A and B, new roots B and C, and a
    // threshold of 2 in each, signatures by A, B and C are enough: A and B for the old set, B and
    // C for the new.
    const bool forOld = oldRoot && verifies(current), forNew = newRoot && verifies(next);
    if (!forOld && !forNew) {
      note("the signature by key " + by + " does not verify: " + Verify(*key, *signature, nextText).message());
      continue;
    }
    if (forOld) byOld.insert(signature->keyId);
    if (forNew) byNew.insert(signature->keyId);
  }
  // An empty answer means enough signatures; otherwise it is the start of the refusal, to which
  // the notes are added.
  const auto shortOf = [&](const std::set<KeyId>& by, const KeySet& set, const std::string& whose) -> std::string {
    if (by.size() >= set.threshold) return {};
    return named + " is signed by " + std::to_string(by.size()) + " of the root keys of " + whose + ", which asks for " +
           std::to_string(set.threshold) + " (its root keys: " + KeyIdsText(set.roots) + ")";
  };
  // The old roots must agree to the change, or anyone could name new keys.
  if (std::string failed = shortOf(byOld, current, "the device's " + VersionText(current.version)); !failed.empty())
    return Refused(failed + notes);
  // The new roots must sign too, which shows that their holders can use them; otherwise a device
  // could move to a set whose keys nobody can sign the next one with.
  if (std::string failed = shortOf(byNew, next, "its own"); !failed.empty()) return Refused(failed + notes);
  return parsed;
}

}  // namespace verify
