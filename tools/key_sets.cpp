/*
 * Makes key pairs, builds versioned sets of root and release keys from them, and has those sets
 * signed and published for devices. The steps share no state in memory: MakeKeySet writes a set
 * into a working folder, SignKeySetFolder adds one signature file per key beside it, and
 * PublishKeySet reads both back, so they run in that order. Publishing checks the set against the
 * newest one already under the server root, or against an anchor file when there is none, and then
 * writes it to a folder named by its version. Parsing, signing and the rule for a valid successor
 * come from verify; reading, naming and writing files are done here.
 */
#include "tools/key_sets.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "platform/device.h"
#include "platform/text.h"
#include "tools/file_copies.h"
#include "updater/verify/keys.h"
#include "updater/verify/signature.h"

namespace fs = std::filesystem;

namespace tools {

namespace {

using platform::Error;
using platform::ErrorKind;
using platform::Result;
using platform::Status;

// Bounds public key, secret key and signature files alike, at 65536 bytes; key sets have their own
// bound in verify.
constexpr std::int64_t kLargestKeyFile = std::int64_t{64} << 10;
// PublishKeySet spells this name out again as a device path, so the two must change together.
constexpr std::string_view kSetName = "update.keys";

// Input or a state of the folders that the tool turns down has the kind Invalid, which keeps it
// apart from the Io of a failed write.
Error Refusal(const std::string& message) { return Error(ErrorKind::Invalid, message); }

// The parser sees the text alone, so the path is put in front of its message here; the error keeps
// its kind.
Result<verify::PublicKey> ReadPublicKey(const fs::path& path) {
  const Result<std::string> text = ReadNamedFile(path, kLargestKeyFile);
  if (!text.ok()) return Error(text.kind(), "cannot read the public key " + text.error().message());
  Result<verify::PublicKey> key = verify::ParsePublicKeyFile(*text);
  if (!key.ok()) return Error(key.kind(), path.string() + ": " + key.error().message());
  return key;
}

Result<verify::KeySet> ReadSetIn(const fs::path& folder) {
  const fs::path path = folder / kSetName;
  const Result<std::string> text = ReadNamedFile(path, verify::kMaxKeySetBytes);
  if (!text.ok()) return Error(text.kind(), "cannot read the key set " + text.error().message());
  Result<verify::KeySet> set = verify::ParseKeySet(*text);
  if (!set.ok()) return Error(set.kind(), path.string() + ": " + set.error().message());
  return set;
}

// The signature files in a set's folder, by the key ids their names give.
std::vector<fs::path> SignatureFilesIn(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list, not an error.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec))
    if (entry.path().extension() == ".minisig" && entry.is_regular_file(ec)) found.push_back(entry.path());
  // A directory is listed in no fixed order; sorting hands the signatures on in the same order on
  // each run.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

// Each version has a folder of its own below this one, named by its number in decimal: version 12
// lies in key_sets/12.
fs::path KeySetsFolder(const fs::path& serverRoot) { return serverRoot / "auto_update" / "key_sets"; }

// Nothing published yet is an empty optional, not an error. A newest set that cannot be read or
// parsed is an error: falling back to an older one would let PublishKeySet check against the wrong
// predecessor.
Result<std::optional<verify::KeySet>> NewestPublishedKeySet(const fs::path& serverRoot) {
  const fs::path sets = KeySetsFolder(serverRoot);
  std::error_code ec;
  std::optional<std::uint64_t> newest;
  for (const fs::directory_entry& entry : fs::directory_iterator(sets, ec)) {
    const std::string name = entry.path().filename().string();
    std::uint64_t version = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), version);
    // The whole name must be a number: "12a" stops at the "a" and is passed over. A folder without
    // its set does not count either, which hides one whose publication stopped halfway.
    if (error != std::errc() || end != name.data() + name.size() || !fs::exists(entry.path() / kSetName)) continue;
    // Compared as numbers, since as text "9" would come after "10".
    if (!newest || version > *newest) newest = version;
  }
  if (!newest) return std::optional<verify::KeySet>();
  Result<verify::KeySet> set = ReadSetIn(sets / std::to_string(*newest));
  if (!set.ok()) return set.error();
  return std::optional<verify::KeySet>(std::move(*set));
}

// Takes either form of what a device may start from. The single public key is tried first and
// wrapped as a set, so callers handle a KeySet in both cases; if neither form parses, the message
// is the key set parser's.
Result<verify::KeySet> ReadKeyAnchor(const fs::path& path) {
  const Result<std::string> text = ReadNamedFile(path, verify::kMaxKeySetBytes);
  if (!text.ok()) return Error(text.kind(), "cannot read " + text.error().message());
  if (Result<verify::PublicKey> key = verify::ParsePublicKeyFile(*text); key.ok()) return verify::KeySetOfKey(*key);
  Result<verify::KeySet> set = verify::ParseKeySet(*text);
  if (!set.ok())
    return Error(set.kind(), path.string() + " is neither a public key file nor a key set: " + set.error().message());
  return set;
}

Status WriteNewFile(const fs::path& path, const std::string& text, unsigned mode) {
  std::FILE* file = nullptr;
  // O_EXCL makes the check and the creation one step, so no file that appears in between is
  // overwritten. The mode applies from creation: a secret key made with 0600 is at no moment open
  // to others.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST) return Refusal(path.string() + " exists already; it is never replaced");
  if (fd >= 0) file = ::fdopen(fd, "wb");
  // The order matters: fflush hands the buffered bytes to the system, and fsync can put on disk
  // only what has arrived there.
  const bool written = file && std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0 &&
                       ::fsync(fd) == 0;
  // fclose closes the descriptor too, so close is called only where fdopen gave no stream. A
  // failed open counts as closed here, but is still reported because nothing was written.
  const bool closed = file ? std::fclose(file) == 0 : (fd < 0 || ::close(fd) == 0);
  if (!written || !closed) return Error(ErrorKind::Io, "cannot write " + path.string());
  return Status::Ok();
}

Result<std::vector<std::string>> GenerateKeys(const fs::path& folder, const std::vector<std::string>& names) {
  if (names.empty()) return Refusal("keygen --folder DIR takes the names of the keys to make (see --help)");
  // All names are checked before the first key is made, so a bad or taken name among several
  // leaves no new pairs behind.
  for (const std::string& name : names) {
    if (name.empty() || name.find('/') != std::string::npos || name.front() == '.')
      return Refusal("\"" + name + "\" is not a plain file name for a key");
    for (const char* suffix : {".key", ".pub"})
      if (std::error_code ec; fs::exists(fs::symlink_status(folder / (name + suffix), ec)))
        return Refusal((folder / (name + suffix)).string() + " exists already; keygen never replaces a key");
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::vector<std::string> lines;
  for (const std::string& name : names) {
    const Result<verify::KeyPair> pair = verify::GenerateKeyPair();
    if (!pair.ok()) return pair.error();
    const fs::path secret = folder / (name + ".key"), pub = folder / (name + ".pub");
    if (Status written = WriteNewFile(secret, verify::WriteSecretKeyFile(pair->secretKey), 0600); !written.ok())
      return written.error();
    if (Status written = WriteNewFile(pub, verify::WritePublicKeyFile(pair->publicKey), 0644); !written.ok())
      return written.error();
    lines.push_back("key " + verify::KeyIdText(pair->publicKey.keyId) + ": secret key in " + secret.string() +
                    ", public key in " + pub.string());
  }
  return lines;
}

Result<verify::KeySet> MakeKeySet(const NewKeySet& o) {
  if (o.previous.empty() || o.folder.empty() || o.roots.empty() || o.releases.empty() || o.threshold == 0)
    return Refusal("keyset make needs --previous FILE, --threshold K, --root FILE (one or more), --release FILE "
                   "(one or more) and --folder DIR (see --help)");
  const Result<verify::KeySet> previous = ReadKeyAnchor(o.previous);
  if (!previous.ok()) return previous.error();
  verify::KeySet set;
  // The successor of version 4 is version 5; the number is derived and cannot be chosen by the
  // caller.
  set.version = previous->version + 1;
  set.threshold = o.threshold;
  for (const auto& [files, keys] : {std::pair{&o.roots, &set.roots}, std::pair{&o.releases, &set.releases}})
    for (const fs::path& file : *files) {
      Result<verify::PublicKey> key = ReadPublicKey(file);
      if (!key.ok()) return key.error();
      keys->push_back(*key);
    }
  // The set is checked as devices read it: the same key twice, a threshold above the roots.
  const std::string text = verify::FormatKeySet(set);
  // Checked before the folder is made, so a refused set leaves nothing on disk.
  if (Result<verify::KeySet> read = verify::ParseKeySet(text); !read.ok()) return read.error();
  std::error_code ec;
  fs::create_directories(o.folder, ec);
  if (Status written = WriteNewFile(o.folder / kSetName, text, 0644); !written.ok()) return written.error();
  return set;
}

Result<std::string> SignKeySetFolder(const fs::path& folder, const fs::path& secretKey, std::int64_t now) {
  const Result<std::string> text = ReadNamedFile(folder / kSetName, verify::kMaxKeySetBytes);
  if (!text.ok()) return Error(text.kind(), "cannot read the key set " + text.error().message());
  const Result<verify::KeySet> set = verify::ParseKeySet(*text);
  if (!set.ok()) return Error(set.kind(), (folder / kSetName).string() + ": " + set.error().message());
  const Result<std::string> keyText = ReadNamedFile(secretKey, kLargestKeyFile);
  if (!keyText.ok()) return Error(keyText.kind(), "cannot read the secret key " + keyText.error().message());
  const Result<verify::SecretKey> key = verify::ParseSecretKeyFile(*keyText);
  if (!key.ok()) return Error(key.kind(), secretKey.string() + ": " + key.error().message());
  // The signature is over the file's text as read, not over a set formatted anew: any later edit
  // of update.keys, even of its spacing, calls for new signatures.
  const Result<std::string> signature = verify::SignKeySet(*key, *text, now);
  if (!signature.ok()) return signature.error();
  const std::string id = verify::KeyIdText(key->keyId());
  const fs::path path = folder / (id + ".minisig");
  std::error_code ec;
  // WriteNewFile refuses a path that exists, so the earlier signature has to go first. It goes
  // after the new one is made: a failure to sign leaves it in place.
  fs::remove(path, ec);  // a key signs again what it signed: the same vouching
  if (Status written = WriteNewFile(path, *signature, 0644); !written.ok()) return written.error();
  // A key outside this version's roots is reported, not refused, because a root that is being
  // retired may have to vouch for its successor.
  return "key " + id + " signed version " + std::to_string(set->version) + " in " + path.string() +
         (set->IsRoot(key->keyId()) ? " (a root key of this version)" : " (not a root key of this version: it counts only as a root of the version before)");
}

Result<std::string> PublishKeySet(const fs::path& folder, const fs::path& serverRoot, const fs::path& previous) {
  const Result<std::string> text = ReadNamedFile(folder / kSetName, verify::kMaxKeySetBytes);
  if (!text.ok()) return Error(text.kind(), "cannot read the key set " + text.error().message());
  const Result<std::optional<verify::KeySet>> published = NewestPublishedKeySet(serverRoot);
  if (!published.ok()) return published.error();
  std::optional<verify::KeySet> before = *published;
  if (!before && previous.empty())
    return Refusal("no key set is published under " + KeySetsFolder(serverRoot).string() +
                   " yet: give --previous with the update.pub that devices hold");
  // What is published wins: `previous` is read only for the first publication and ignored after
  // that.
  if (!before) {
    Result<verify::KeySet> anchor = ReadKeyAnchor(previous);
    if (!anchor.ok()) return anchor.error();
    before = *anchor;
  }
  std::vector<std::string> signatures;
  const std::vector<fs::path> files = SignatureFilesIn(folder);
  for (const fs::path& file : files) {
    Result<std::string> signature = ReadNamedFile(file, kLargestKeyFile);
    if (!signature.ok()) return signature.error();
    signatures.push_back(*signature);
  }
  // The rule devices apply: a set they would refuse is never published.
  const Result<verify::KeySet> next = verify::CheckNextKeySet(*before, *text, signatures);
  if (!next.ok()) return Refusal("the key set in " + folder.string() + " is not published: " + next.error().message());
  const fs::path target = KeySetsFolder(serverRoot) / std::to_string(next->version);
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return Error(ErrorKind::Io, "cannot make " + target.string() + ": " + ec.message());
  platform::Device server(target);
  // Each under the id of the key that made it, the name devices ask for.
  for (const std::string& signature : signatures) {
    const Result<verify::SignatureFile> parsed = verify::ParseSignatureFile(signature);
    // Without a key id there is no name to publish it under.
    if (!parsed.ok()) continue;
    const std::u16string name = u"\\" + platform::Widen(verify::KeyIdText(parsed->keyId) + ".minisig");
    if (Status written = server.WriteFileAtomically(name, signature); !written.ok()) return written.error();
  }
  // The set goes last, because NewestPublishedKeySet counts a version once this file exists. If a
  // signature fails to be written, the version before remains the newest and the next run is
  // checked against it again.
  if (Status written = server.WriteFileAtomically(u"\\update.keys", *text); !written.ok()) return written.error();
  return "key set version " + std::to_string(next->version) + " published in " + target.string() + " (threshold " +
         std::to_string(next->threshold) + " of root keys " + verify::KeyIdsText(next->roots) + "; release keys " +
         verify::KeyIdsText(next->releases) + ")";
}

}  // namespace tools
