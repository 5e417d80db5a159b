// updater-publish: the command line of a publication (tools/publish.h says what one
// does, step by step) and of keygen, which writes a key pair.
//
//   updater-publish --release DIR --layout FILE --product NAME --version V --server-root DIR
//                   [--previous UPDATE.INFO] [--image DIR --folder "\Program Files\NAME"]
//                   [--secret-key FILE [--new-key] | --drop-signature] [--expires DAYS]
//                   [--new-version-form] [--dry-run] [--channel NAME]
//                   [--rollout PERCENT | --rollout-schedule STEPS [--rollout-start TIME]] [--new-draw]
//   updater-publish rollback --server-root DIR --product NAME --to VERSION --version NEW
//                   [--secret-key FILE [--new-key] | --drop-signature] [--expires DAYS] [--dry-run]
//   updater-publish halt|resume --server-root DIR --product NAME [--channel NAME]
//                   [--secret-key FILE | --drop-signature] [--expires DAYS] [--dry-run]
//   updater-publish keygen --secret-key FILE --public-key FILE
//   updater-publish keygen --folder DIR NAME...
//   updater-publish keyset make --previous FILE --threshold K --root PUB... --release PUB... --folder DIR
//   updater-publish keyset sign --folder DIR --secret-key FILE
//   updater-publish keyset publish --folder DIR --server-root DIR [--previous update.pub]

#include <charconv>
#include <ctime>
#include <optional>
#include <cstdio>
#include <ctime>
#include <vector>
#include <filesystem>
#include <string>
#include <tuple>

#include "tools/key_sets.h"
#include "tools/publish.h"
#include "tools/release_layout.h"
#include "tools/rollout.h"
#include "updater/formats/channel.h"
#include "updater/verify/keys.h"

namespace fs = std::filesystem;

namespace {

// Returns 1, the exit status, so that a caller can print and leave in one statement, return
// Fail(...), all the way up through main. The message goes through %s and never serves as the
// format itself, so a percent sign in a path or an argument is printed as it stands.
int Fail(const std::string& message) {
  std::fprintf(stderr, "updater-publish: %s\n", message.c_str());
  return 1;
}

// Writes a new key pair in minisign's formats, never over an existing file; or, with
// --folder, several, each under its name.
int KeyGen(int argc, char** argv) {
  // An empty path stands for an option not given. An option at the end of the line with no value
  // after it also leaves its path empty, and the checks after the loop treat both alike.
  fs::path secretPath, publicPath, folder;
  std::vector<std::string> names;
  // argv[1] is the word keygen itself, so the options start at 2.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves i onto it, so the loop's own ++i then steps past the
    // value. With --secret-key at index 2 it returns argv[3] and the loop goes on at 4. The value
    // is taken whatever it looks like, even when it starts with two dashes.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--secret-key") secretPath = value();
    else if (arg == "--public-key") publicPath = value();
    else if (arg == "--folder") folder = value();
    else if (!folder.empty() && !arg.starts_with("--")) names.push_back(arg);
    else return Fail("unknown argument " + arg + " (see --help)");
  }
  // The two forms exclude each other, and the test waits until the loop is done so that the
  // options may come in either order. Names are the exception: the loop takes one only once
  // --folder has been read, so "a --folder DIR" is refused as an unknown argument where "--folder
  // DIR a" is not.
  if (!folder.empty()) {
    if (!secretPath.empty() || !publicPath.empty()) return Fail("keygen takes --folder DIR NAME... or --secret-key and --public-key, not both");
    const platform::Result<std::vector<std::string>> made = tools::GenerateKeys(folder, names);
    if (!made.ok()) return Fail(made.error().Describe());
    for (const std::string& line : *made) std::printf("%s\n", line.c_str());
    return 0;
  }
  if (secretPath.empty() || publicPath.empty()) return Fail("keygen needs --secret-key FILE and --public-key FILE");
  // Both paths are tested before a key is made, so a public key file already there also stops the
  // secret one from being written. symlink_status looks at the link and not at its target, so a
  // link that points nowhere counts as existing too.
  for (const fs::path& path : {secretPath, publicPath}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) return Fail(path.string() + " exists already; keygen never replaces a key");
  }
  // Both files come from this one pair, so they always belong together. The secret key is written
  // first, and a failure there returns before the public key is written.
  const platform::Result<verify::KeyPair> pair = verify::GenerateKeyPair();
  if (!pair.ok()) return Fail(pair.error().message());
  // The secret key is born readable by its owner only, and never over an existing file.
  for (const auto& [path, text, mode] :
       {std::tuple{secretPath, verify::WriteSecretKeyFile(pair->secretKey), 0600u},
        std::tuple{publicPath, verify::WritePublicKeyFile(pair->publicKey), 0644u}})
    if (platform::Status written = tools::WriteNewFile(path, text, mode); !written.ok()) return Fail(written.message());
  // The key's id is printed as text so that the pair can be told from others later; the secret key
  // shows only as the path of its file.
  std::printf("key %s: secret key in %s, public key in %s\n", verify::KeyIdText(pair->publicKey.keyId).c_str(),
              secretPath.c_str(), publicPath.c_str());
  return 0;
}

// keyset make | sign | publish: a new key set, one signature added to it, and publishing it.
int KeySetCommand(int argc, char** argv) {
  // With no verb this stays empty and the checks further down answer, so argv[2] is never read
  // past the end.
  const std::string verb = argc > 2 ? argv[2] : "";
  tools::NewKeySet made;
  fs::path folder, secretKey, serverRoot, previous;
  std::string threshold;
  // Starts after the program, keyset and the verb. Options that belong to one verb are matched
  // together with it, so --threshold under sign falls through to the refusal at the end of the
  // chain, which names the verb.
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--folder") folder = value();
    else if (arg == "--previous") previous = value();
    else if (verb == "make" && arg == "--threshold") threshold = value();
    else if (verb == "make" && arg == "--root") made.roots.push_back(value());
    else if (verb == "make" && arg == "--release") made.releases.push_back(value());
    else if (verb == "sign" && arg == "--secret-key") secretKey = value();
    else if (verb == "publish" && arg == "--server-root") serverRoot = value();
    else return Fail("unknown argument " + arg + " of keyset " + verb + " (see --help)");
  }
  // Every verb works on this folder, so it is asked for before the verb itself is looked at: a
  // bare "keyset" is refused here and not at the last line of the function.
  if (folder.empty()) return Fail("keyset " + verb + " needs --folder DIR, the folder of the key set (see --help)");
  if (verb == "make") {
    // from_chars stops at the first character that is no digit, hence the test that it reached the
    // end: "2x" parses as 2 but leaves end on the x and is refused. An option left out gives an
    // empty string, which is an error from from_chars, so --threshold is in effect required for
    // make.
    const auto [end, error] = std::from_chars(threshold.data(), threshold.data() + threshold.size(), made.threshold);
    if (error != std::errc() || end != threshold.data() + threshold.size() || made.threshold == 0)
      return Fail("--threshold takes how many root keys must sign the next set, from 1, not \"" + threshold + "\"");
    // The roots and releases were already gathered in made by the loop, in the order given; with
    // these two paths the request is complete.
    made.previous = previous;
    made.folder = folder;
    const platform::Result<verify::KeySet> set = tools::MakeKeySet(made);
    if (!set.ok()) return Fail(set.error().Describe());
    // Printed from the set that was returned and not from the options, so the line shows the
    // version and the key ids as they stand in the set.
    std::printf("key set version %llu in %s: threshold %u of root keys %s; release keys %s\n",
                static_cast<unsigned long long>(set->version), (folder / "update.keys").c_str(), set->threshold,
                verify::KeyIdsText(set->roots).c_str(), verify::KeyIdsText(set->releases).c_str());
    return 0;
  }
  if (verb == "sign") {
    if (secretKey.empty()) return Fail("keyset sign needs --secret-key FILE, one key that signs the set");
    // The clock is read here and handed in; the function that signs gets its time as an argument.
    const platform::Result<std::string> line = tools::SignKeySetFolder(folder, secretKey, std::time(nullptr));
    if (!line.ok()) return Fail(line.error().Describe());
    std::printf("%s\n", line->c_str());
    return 0;
  }
  if (verb == "publish") {
    if (serverRoot.empty()) return Fail("keyset publish needs --server-root DIR");
    // previous is empty when --previous was left out, and is passed on as such.
    const platform::Result<std::string> line = tools::PublishKeySet(folder, serverRoot, previous);
    if (!line.ok()) return Fail(line.error().Describe());
    std::printf("%s\n", line->c_str());
    return 0;
  }
  // Reached by an unknown verb that came with a --folder, since each known verb returns from its
  // own block.
  return Fail("keyset takes make, sign or publish (see --help)");
}

}  // namespace

// Hands keygen and keyset to their own functions, then treats publish, rollback, halt and resume
// as one path: read the options, check them together, turn them into one PublishOptions, publish,
// report. Returns 0 when published or when a dry run found nothing to refuse, else 1.
int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "keygen") return KeyGen(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "keyset") return KeySetCommand(argc, argv);
  // Alone, --version asks for the program's version; with a value it names the publication's.
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("updater-publish %s\n", UPDATER_PROJECT_VERSION);
    return 0;
  }
  tools::PublishOptions o;
  std::string expires;
  // Without a leading word the command is a plain publication: rollback stays false and
  // rolloutChange empty. At most one of the two is set, since both are read from argv[1].
  const bool rollback = argc > 1 && std::string(argv[1]) == "rollback";
  std::optional<tools::RolloutChange> rolloutChange;
  if (argc > 1 && std::string(argv[1]) == "halt") rolloutChange = tools::RolloutChange::Halt;
  if (argc > 1 && std::string(argv[1]) == "resume") rolloutChange = tools::RolloutChange::Resume;
  // Kept as text until the loop is done, because what they mean depends on other options:
  // --channel may stand before the --product it is joined to, and the rollout options are judged
  // as a group.
  std::string rolloutShare, rolloutSchedule, rolloutStart, channel;
  // A leading rollback, halt or resume is skipped by starting at 2; a plain publication has its
  // first option at 1.
  for (int i = rollback || rolloutChange ? 2 : 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i onto the value as it returns it, so each option that has one must call this exactly
    // once; a second call would swallow the next option. Flags such as --dry-run do not call it.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    // The order of this chain matters. --to is known only in a rollback and is otherwise an
    // unknown argument, and the refusal of --release, --layout, --previous and --image in a
    // rollback must stand before the general branches, which would accept them.
    if (rollback && arg == "--to") o.rollbackTo = value();
    else if (arg == "--rollout") rolloutShare = value();
    else if (arg == "--rollout-schedule") rolloutSchedule = value();
    else if (arg == "--rollout-start") rolloutStart = value();
    else if (arg == "--new-draw") o.newDraw = true;
    else if (arg == "--channel") channel = value();
    else if (rollback && (arg == "--release" || arg == "--layout" || arg == "--previous" || arg == "--image"))
      return Fail("rollback publishes the release and layout it kept: " + arg + " is not taken (see --help)");
    else if (arg == "--release") o.release = value();
    else if (arg == "--layout") o.layout = value();
    else if (arg == "--product") o.product = value();
    else if (arg == "--version") o.version = value();
    else if (arg == "--server-root") o.serverRoot = value();
    else if (arg == "--image") o.image = value();
    else if (arg == "--folder") o.imageFolder = value();
    else if (arg == "--secret-key") o.secretKey = value();
    else if (arg == "--drop-signature") o.dropSignature = true;
    else if (arg == "--new-key") o.newKey = true;
    else if (arg == "--old-key") o.oldKey = value();
    else if (arg == "--new-version-form") o.newVersionForm = true;
    else if (arg == "--dry-run") o.dryRun = true;
    else if (arg == "--previous") o.previous = value();
    else if (arg == "--expires") expires = value();
    else if (arg == "--help") {
      // The text is itself the printf format, with the layout's help filled in at the one %s at
      // its end. A literal percent sign added to it must be written twice, or printf would look
      // for an argument that is not there.
      std::printf("usage: updater-publish --release DIR --layout FILE --product NAME --version V --server-root DIR\n"
                  "                       [--previous UPDATE.INFO] [--image DIR --folder \"\\Program Files\\NAME\"]\n"
                  "                       [--secret-key FILE [--old-key FILE] [--new-key] | --drop-signature]\n"
                  "                       [--expires DAYS] [--new-version-form] [--dry-run] [--channel NAME]\n"
                  "                       [--rollout PERCENT | --rollout-schedule STEPS [--rollout-start TIME]] [--new-draw]\n"
                  "       updater-publish rollback --server-root DIR --product NAME --to VERSION --version NEW\n"
                  "                       [--secret-key FILE [--old-key FILE] [--new-key] | --drop-signature] [--expires DAYS]\n"
                  "                       [--dry-run]\n"
                  "       updater-publish halt|resume --server-root DIR --product NAME [--channel NAME]\n"
                  "                       [--secret-key FILE [--old-key FILE] | --drop-signature] [--expires DAYS] [--dry-run]\n"
                  "       updater-publish keygen --secret-key FILE --public-key FILE\n"
                  "       updater-publish keygen --folder DIR NAME...   (DIR/NAME.key and DIR/NAME.pub each)\n"
                  "       updater-publish keyset make --previous FILE --threshold K --root PUB... --release PUB... --folder DIR\n"
                  "       updater-publish keyset sign --folder DIR --secret-key FILE\n"
                  "       updater-publish keyset publish --folder DIR --server-root DIR [--previous update.pub]\n"
                  "       updater-publish --version   (alone: the program's version)\n"
                  "--previous takes the last published update.info (a copy of the live server's) when the server\n"
                  "folder is a fresh one, so that files whose bytes did not change keep their versions;\n"
                  "--secret-key signs update.info into update.info.minisig (an unencrypted key in minisign's format);\n"
                  "a product published signed stays signed: --drop-signature publishes it unsigned all the same;\n"
                  "--expires DAYS tells clients that check signatures to refuse the manifest after that many days.\n"
                  "A signed product stays signed by its key: --new-key signs with another on purpose (devices take\n"
                  "it only once they hold its public key).\n"
                  "Key sets: keyset make writes the next set after --previous (the published set, or the update.pub\n"
                  "devices hold) into DIR/update.keys; keyset sign adds one key's signature (DIR/KEYID.minisig), on\n"
                  "the machine that holds that key; keyset publish copies it to DIR/auto_update/key_sets/N once it is\n"
                  "signed by the threshold of the set before and of its own. Once a set is published, --secret-key\n"
                  "must be one of its release keys and also signs update.info.release.minisig; --old-key signs\n"
                  "update.info.minisig with the key of the update.pub that today's clients hold, for as long as they\n"
                  "are in the fleet (--new-key ends that on purpose).\n"
                  "--dry-run does everything but write: it says what each file and patch would be, and what it\n"
                  "would write, in order; it names every refusal that leaves the rest to be taken, and exits 1.\n"
                  "Versions must come after the published one in the devices' order: character by character\n"
                  "(1.10 comes before 1.9, 10.0 before 9.99). A version of another form than the published one,\n"
                  "which every later version of that form would come before (v1.1 after 1.00), is refused:\n"
                  "--new-version-form takes it on purpose.\n"
                  "rollback publishes again the files of the kept publication VERSION (the last 5 are kept in\n"
                  "DIR/published_versions/NAME), under a new serial and the version NEW, which must come after the\n"
                  "published one: devices on the withdrawn release take the files back, and those still on VERSION\n"
                  "download only patches of a few bytes.\n"
                  "--rollout PERCENT offers the release to that share of the fleet (0 to 100, two decimals at most);\n"
                  "--rollout-schedule STEPS offers it to a growing share: PERCENT@OFFSET,... from --rollout-start\n"
                  "TIME (UTC, YYYY-MM-DDThh:mm:ssZ; the publication's time when left out), an offset 0 or minutes,\n"
                  "hours or days after it: 1@0,2@1d,5@2d,10@3d,20@4d,50@5d,100@6d. Each device draws its place in\n"
                  "the fleet once and keeps it, so the same devices come first for every release; --new-draw asks\n"
                  "every device to draw a new one. A person who starts the check on the device takes the release at\n"
                  "once; clients of the original format take it at once too.\n"
                  "halt publishes the served release again under a new serial, its rollout halted: devices that have\n"
                  "not taken it stop seeing it at their next check; resume goes on where it was (a schedule's steps\n"
                  "move on by as long as the halt lasted). Neither changes the version; a halted release can then be\n"
                  "withdrawn with rollback.\n"
                  "--channel NAME publishes, halts, resumes or rolls back the product's channel NAME (for example\n"
                  "beta): a publication of its own in the server folder auto_update/PRODUCT~NAME, for the devices that\n"
                  "follow it (UPDATER_CHANNEL, --channel); they take the default one where it is newer.\n"
                  "Release files are regular files; a link is followed only where it stays inside the release folder.\n\n"
                  "%s",
                  tools::kLayoutFormatHelp);
      // Help ends the run as soon as it is met, with success and nothing published. An unknown
      // argument before it is still refused first.
      return 0;
    } else {
      // No argument is taken by position after the leading word, so a stray file name ends here as
      // well.
      return Fail("unknown argument " + arg + " (see --help)");
    }
  }
  // An empty rollbackTo is how PublishOptions says that there is no rollback, so without this
  // check a rollback lacking --to would be handed on as a plain publication.
  if (rollback && o.rollbackTo.empty()) return Fail("rollback needs --to VERSION, the publication to go back to (see --help)");
  if (!expires.empty()) {
    int days = 0;
    // The whole text must be a number: "30d" stops at the d and is refused, and so are "+30" and "
    // 30", as from_chars takes neither a plus sign nor leading space. A number too large for an
    // int comes back as an error and not as a wrapped value.
    const auto [end, error] = std::from_chars(expires.data(), expires.data() + expires.size(), days);
    if (error != std::errc() || end != expires.data() + expires.size())
      return Fail("--expires takes a number of days from 1 to 36500, not \"" + expires + "\"");
    // Set only when --expires was given; otherwise the optional stays empty, which Publish can
    // tell from any number of days.
    o.expiresDays = days;
  }
  // A channel is a publication of its own, in the folder PRODUCT~CHANNEL beside the product's.
  if (!channel.empty() && !formats::IsChannelName(channel))
    return Fail("--channel \"" + channel + "\" is not a channel's name: " + std::string(formats::kChannelNameRule));
  // Must come before the channel is joined on, since the joined name holds the separator itself.
  // Refusing it in --product leaves --channel as the one way to name a channel's folder, so a name
  // such as app~beta always went through the channel's name check.
  if (o.product.find(formats::kChannelSeparator) != std::string::npos)
    return Fail("the product \"" + o.product + "\" holds \"~\", which names a channel's folder: give --product NAME "
                "--channel CHANNEL");
  // From here on product is the server name, for example app~beta for --product app --channel
  // beta, and the steps below work on the channel through this name alone.
  if (!channel.empty()) o.product = formats::ChannelServerName(o.product, channel);
  // Refused and not ignored, so that nobody believes a halt or a resume also changed the share or
  // the schedule.
  if (rolloutChange && (!rolloutShare.empty() || !rolloutSchedule.empty() || !rolloutStart.empty() || o.newDraw))
    return Fail(std::string(argv[1]) + " keeps the rollout as it is: --rollout, --rollout-schedule, --rollout-start and "
                "--new-draw are not taken (see --help)");
  // Read once and used for both calls below, so that a rollout's start and a halt or resume are
  // reckoned from the same moment.
  const std::time_t now = std::time(nullptr);
  // Called for every command, also with all three texts empty. The result is declared in the if so
  // that the else branch can still reach its error.
  if (const platform::Result<formats::Rollout> rollout = tools::RolloutFromOptions(rolloutShare, rolloutSchedule, rolloutStart, now);
      rollout.ok())
    o.rollout = *rollout;
  else
    return Fail(rollout.error().message());
  if (rolloutChange) {
    // Not const, unlike the other results here, so that the options can be moved out of it.
    platform::Result<tools::PublishOptions> changed = tools::RolloutChangeOptions(o, *rolloutChange, now);
    if (!changed.ok()) return Fail(changed.error().Describe());
    // Replaces the options as a whole, so anything that must hold for a halt or resume has to be
    // set after this, as onSlowStep is.
    o = std::move(changed).value();
  }
  // A step that lasts is told on standard error, from the publication's own thread.
  o.onSlowStep = [](const std::string& line) { std::fprintf(stderr, "updater-publish: %s\n", line.c_str()); };
  // Everything before this only reads and checks the command line or prepares options. A refusal
  // returned as an error ends the run on the next line, with no report.
  const platform::Result<tools::Publication> published = tools::Publish(o);
  if (!published.ok()) return Fail(published.error().Describe());
  // Takes the same options that were published, after any replacement for a halt or resume.
  const tools::PublicationReport report = tools::Report(o, *published);
  // Warnings go to standard error, so the report on standard output can be piped or saved without
  // them.
  for (const std::string& line : report.warnings) std::fprintf(stderr, "updater-publish: %s\n", line.c_str());
  for (const std::string& line : report.lines) std::printf("%s\n", line.c_str());
  if (rolloutChange) {
    const bool halt = *rolloutChange == tools::RolloutChange::Halt;
    // Four wordings from two flags: a dry run says would halt or would resume, a real one halted
    // or resumed. In a dry run this line appears even when refusals follow it.
    std::printf("%s the rollout of %s %s (serial %llu)%s\n",
                o.dryRun ? (halt ? "would halt" : "would resume") : (halt ? "halted" : "resumed"), o.product.c_str(),
                o.version.c_str(), static_cast<unsigned long long>(published->serial),
                halt ? ": devices that have not taken it stop seeing it at their next check" : " where it was");
  }
  // Standard output is usually buffered when it goes to a file or a pipe, while standard error is
  // not. Without the flush, the refusals could land ahead of the report they belong after when
  // both go to the same place.
  std::fflush(stdout);
  // A dry run that found refusals fails as the publication would.
  for (const std::string& refusal : published->refusals)
    std::fprintf(stderr, "updater-publish: the publication would be refused: %s\n", refusal.c_str());
  // A dry run can succeed as a call and still list refusals, so the exit status rests on that list
  // too; a script can then use a dry run as its test before publishing.
  return published->refusals.empty() ? 0 : 1;
}
