/*
 * Makes patches between byte strings in memory, applies them, and checks that the target comes
 * back exactly or that the error names the right cause. Apply and Patch wrap the two library
 * calls, and tables of cases run through parameterized tests for round trips, damage and wrong
 * references. For the approximate format the code has its own reader and writer of the layout, so
 * a case can alter one step or one recorded number and leave the rest consistent. Those helpers
 * repeat the format's offsets and record sizes and must change together with it. The remaining
 * tests bound the output and the file sizes.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <tuple>

#include "tests/delta/generated_files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_device.h"
#include "updater/delta/mapped_file.h"
#include "updater/delta/patch.h"

namespace delta {
namespace {

using platform::ErrorKind;
using platform::Result;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// Keeps what the sink received even when result is an error, so that a test can tell a refusal
// before the first byte from one after it.
struct Applied {
  Result<std::uint64_t> result;
  std::string output;
};

Applied Apply(std::string_view reference, std::string_view patch, std::uint64_t largestOutput) {
  std::string output;
  Result<std::uint64_t> result = ApplyPatch(reference, patch, largestOutput, [&](std::string_view bytes) {
    output.append(bytes);
    return true;
  });
  return {std::move(result), std::move(output)};
}

// A failure is reported with EXPECT, because ASSERT cannot be used in a function that returns a
// value. The caller then gets an empty string, which is no patch, and fails in its own checks as
// well.
std::string Patch(std::string_view reference, std::string_view target, PatchFormat format = PatchFormat::Smallest) {
  Result<std::string> patch = MakePatch(reference, target, {.format = format});
  EXPECT_TRUE(patch.ok()) << patch.error().Describe();
  return patch.ok() ? patch.value() : std::string();
}

const char* FormatName(PatchFormat format) {
  switch (format) {
    case PatchFormat::Smallest: return "Smallest";
    case PatchFormat::Prefix: return "Prefix";
    case PatchFormat::Approximate: return "Approximate";
  }
  return "?";
}

// Listed by hand: a new format is covered by the tests that use this array once it is added here,
// and FormatName needs a case for it too.
constexpr PatchFormat kEveryFormat[] = {PatchFormat::Smallest, PatchFormat::Prefix, PatchFormat::Approximate};

// A program's code in miniature: instructions of an opcode and a 32-bit little-endian address
// into the program. The new build inserts `inserted` bytes a third of the way in, which moves
// everything after them and so changes every address that points past the insertion, and
// rewrites a few instructions.
struct ProgramBuilds {
  std::string old;
  std::string changed;
};

// The seeds are fixed, so two calls with the same arguments give the same pair. The round-trip
// table relies on it: one call supplies the old build and another the changed one.
ProgramBuilds ProgramWithMovedCode(std::size_t instructions, std::uint32_t inserted) {
  std::mt19937 random(21);
  const std::uint32_t size = static_cast<std::uint32_t>(instructions * 5);
  // Rounded down to the start of an instruction, or the comparison in the loop would never hold
  // and nothing would be inserted. For 200000 instructions size is 1000000, a third is 333333, and
  // the insertion goes to 333330, where i is 66666.
  const std::uint32_t insertion = size / 3 / 5 * 5;
  std::string old, changed;
  const auto put = [](std::string& out, unsigned char opcode, std::uint32_t address) {
    out.push_back(static_cast<char>(opcode));
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>(address >> (8 * b)));
  };
  for (std::size_t i = 0; i < instructions; ++i) {
    if (i * 5 == insertion) changed += RandomBytes(inserted, 22);
    const auto opcode = static_cast<unsigned char>(0xe8 + random() % 4);
    const std::uint32_t address = static_cast<std::uint32_t>(random() % size);
    put(old, opcode, address);
    // About one instruction in 500 gets a random opcode and address. In the others an address at
    // or past the insertion grows by the inserted length: with the insertion at 333330 and 1000
    // bytes inserted, 400000 becomes 401000 while 100 stays.
    const bool rewritten = random() % 500 == 0;
    put(changed, rewritten ? static_cast<unsigned char>(random()) : opcode,
        rewritten ? static_cast<std::uint32_t>(random()) : address + (address >= insertion ? inserted : 0));
  }
  return {std::move(old), std::move(changed)};
}

// The tag stands 12 bytes before the end, ahead of the 8-byte size of the reference. The length is
// tested first because size() - 12 would wrap around for a shorter patch and substr would throw.
bool IsApproximate(std::string_view patch) { return patch.size() >= 12 && patch.substr(patch.size() - 12, 4) == "UDP2"; }

// Lines of a text file, numbered so that no two are alike.
std::string TextLines(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += "line " + std::to_string(i) + ": the quick brown fox, " + std::to_string(i * 7919 % 104729) + "\n";
  return text;
}

// --- Round trips ------------------------------------------------------------------

struct RoundTrip {
  const char* name;
  // Functions, not strings, so the megabytes of a case are made when its test runs and not while
  // the table is set up.
  std::function<std::string()> reference;
  std::function<std::string(const std::string& reference)> target;
  std::size_t largestPatch;  // shows that the patch took the rest from the reference; 0: no bound
};

void PrintTo(const RoundTrip& c, std::ostream* out) { *out << c.name; }

// Combine pairs each case with each format, hence the tuple. A bound in largestPatch therefore has
// to hold for all three formats.
class PatchRoundTrip : public testing::TestWithParam<std::tuple<RoundTrip, PatchFormat>> {};

TEST_P(PatchRoundTrip, RebuildsTheTargetExactly) {
  const auto& [c, format] = GetParam();
  const std::string reference = c.reference();
  const std::string target = c.target(reference);
  const std::string patch = Patch(reference, target, format);
  if (c.largestPatch != 0) {
    EXPECT_LE(patch.size(), c.largestPatch);
  }

  const Applied applied = Apply(reference, patch, target.size());
  ASSERT_TRUE(applied.result.ok()) << applied.result.error().Describe();
  EXPECT_EQ(*applied.result, target.size());
  // Compared inside EXPECT_TRUE so that a mismatch prints two lengths and not megabytes of bytes.
  EXPECT_TRUE(applied.output == target) << "rebuilt " << applied.output.size() << " bytes, expected " << target.size();
}

// 12 MiB is more than the window the compression level chooses by itself (8 MiB): the
// large case carries the whole file unless long-range matching widens it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatchRoundTrip,
    testing::Combine(testing::Values(
        RoundTrip{"BlockChangesInALargeRandomFile", [] { return RandomBytes(12 * MiB, 1); },
                  [](const std::string& old) { return WithChangedBlocks(old, 16, 4 * KiB, 2); }, 16 * 4 * KiB + 16 * KiB},
        RoundTrip{"InsertionsAndDeletions", [] { return TextLines(0, 20000); },
                  [](const std::string& old) {
                    std::string changed = old;
                    changed.insert(100000, TextLines(50000, 50100));
                    changed.erase(300000, 5000);
                    changed.insert(0, "a new first line\n");
                    return changed + TextLines(60000, 60010);
                  },
                  16 * KiB},
        RoundTrip{"FirstBytesOfAFileShiftedByOne", [] { return RandomBytes(2 * MiB, 3); },
                  [](const std::string& old) { return "x" + old; }, 4 * KiB},
        RoundTrip{"EmptyOldFile", [] { return std::string(); }, [](const std::string&) { return RandomBytes(100 * KiB, 4); },
                  0},
        RoundTrip{"EmptyNewFile", [] { return RandomBytes(100 * KiB, 5); }, [](const std::string&) { return std::string(); },
                  0},
        RoundTrip{"BothEmpty", [] { return std::string(); }, [](const std::string&) { return std::string(); }, 0},
        RoundTrip{"UnrelatedFilesOfOddSizes", [] { return RandomBytes(1234567, 6); },
                  [](const std::string&) { return RandomBytes(765433, 7); }, 0},
        RoundTrip{"OneByteFiles", [] { return std::string("a"); }, [](const std::string&) { return std::string("b"); }, 0},
        RoundTrip{"LongRunsOfOneByte", [] { return std::string(3 * MiB, '\0'); },
                  [](const std::string& old) { return old.substr(0, MiB) + "x" + old + std::string(MiB, '\1'); },
                  4 * KiB},
        RoundTrip{"AddressesShiftedByAnInsertion", [] { return ProgramWithMovedCode(400000, 1000).old; },
                  [](const std::string&) { return ProgramWithMovedCode(400000, 1000).changed; }, 0}),
                     testing::ValuesIn(kEveryFormat)),
    [](const testing::TestParamInfo<std::tuple<RoundTrip, PatchFormat>>& info) {
      return std::string(std::get<0>(info.param).name) + FormatName(std::get<1>(info.param));
    });

// --- Choosing the format ------------------------------------------------------------

// Each format wins where it should, and the default keeps the smaller: the approximate one
// on a program whose code moved, the prefix one on data whose changes are exact copies.
TEST(PatchChooser, KeepsTheSmallerFormat) {
  const ProgramBuilds program = ProgramWithMovedCode(200000, 1000);
  const std::string data = TextLines(0, 20000);
  std::string changedData = data;
  changedData.insert(100000, TextLines(50000, 50100));
  struct Case {
    const char* name;
    std::string_view reference;
    std::string_view target;
    PatchFormat winner;
  };
  for (const Case& c : {Case{"program", program.old, program.changed, PatchFormat::Approximate},
                        Case{"text", data, changedData, PatchFormat::Prefix}}) {
    SCOPED_TRACE(c.name);
    const std::string prefix = Patch(c.reference, c.target, PatchFormat::Prefix);
    const std::string approximate = Patch(c.reference, c.target, PatchFormat::Approximate);
    // No format is given, so Smallest applies. The result must equal the winner's patch byte for
    // byte, which also requires that making a patch twice gives the same bytes.
    const std::string chosen = Patch(c.reference, c.target);
    EXPECT_EQ(IsApproximate(chosen), c.winner == PatchFormat::Approximate);
    EXPECT_TRUE(chosen == (c.winner == PatchFormat::Approximate ? approximate : prefix));
    // Every address past the insertion changed, yet the differences compress to little.
    if (c.winner == PatchFormat::Approximate) {
      EXPECT_LT(approximate.size() * 4, prefix.size());
    } else {
      EXPECT_LT(prefix.size(), approximate.size());
    }
  }
}

// The prefix format is the codec's own: its command-line tool rebuilds the target too,
// so a publisher can check a patch with a tool it trusts.
TEST(PatchFormat, TheCodecsCommandLineToolAppliesIt) {
  TempDevice folder;
  const std::string reference = RandomBytes(512 * KiB, 8);
  const std::string target = WithChangedBlocks(reference, 4, 4 * KiB, 9);
  folder.Write("old", reference);
  folder.Write("patch", Patch(reference, target, PatchFormat::Prefix));
  // The old file serves as the reference through --patch-from. The record behind the compressed
  // data is a skippable frame, which zstd passes over, so the tool needs no knowledge of it.
  const ProgramRun run = RunProgram("/usr/bin/zstd", {"-d", "-q", "-f", "--patch-from=" + folder.Host("old").string(),
                                                      folder.Host("patch").string(), "-o", folder.Host("new").string()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(folder.Read("new") == target);
}

// --- Damaged patches ----------------------------------------------------------------

struct Damage {
  const char* name;
  std::function<std::string(std::string patch)> damage;
  // One of these kinds must come back; a set, because where a changed byte lands decides which
  // check catches it. An empty set means that the patch must still apply.
  std::set<ErrorKind> expected;
  PatchFormat format = PatchFormat::Prefix;
};

void PrintTo(const Damage& c, std::ostream* out) { *out << c.name; }

// The seeds are fixed, so rows of the same format damage the same patch. Several rows use the
// reference's size, 256 KiB, to point just past its end, so the size here and the numbers there
// belong together.
class DamagedPatch : public testing::TestWithParam<Damage> {
 protected:
  static constexpr std::size_t kRecord = 20;  // the reference's record that ends a patch
  const std::string reference_ = RandomBytes(256 * KiB, 10);
  const std::string target_ = WithChangedBlocks(reference_, 8, 4 * KiB, 11);
};

TEST_P(DamagedPatch, IsRefusedWithItsCause) {
  const Damage& c = GetParam();
  const std::string patch = c.damage(Patch(reference_, target_, c.format));
  const Applied applied = Apply(reference_, patch, target_.size());
  if (c.expected.empty()) {  // the row that shows that the table's tools alone break nothing
    ASSERT_TRUE(applied.result.ok()) << applied.result.error().Describe();
    EXPECT_TRUE(applied.output == target_);
    return;
  }
  ASSERT_FALSE(applied.result.ok()) << "a damaged patch was applied";
  EXPECT_TRUE(c.expected.count(applied.result.kind()) == 1) << applied.result.error().Describe();
  EXPECT_FALSE(applied.result.error().Describe().empty());
  EXPECT_LE(applied.output.size(), target_.size());
}

// Exclusive or with a value that is not zero changes the byte whatever it held. The index must lie
// inside the patch.
std::string Flipped(std::string patch, std::size_t at) {
  patch[at] = static_cast<char>(patch[at] ^ 0x5a);
  return patch;
}

// An approximate patch taken apart: its three streams decoded, and its record's fields.
struct ApproximateParts {
  std::string streams[3];  // steps, differences, inserted bytes
  std::uint64_t sizes[3][2] = {};  // each stream's compressed size and size, as recorded
  std::uint64_t targetSize = 0;
  std::string digest;
  std::uint64_t referenceSize = 0;
};

// The sum of the fields in the order Record writes them: 8 bytes of frame header, 8 of target
// size, three pairs of sizes at 16 a pair, 32 of digest, 4 of tag and 8 of reference size, so 8 +
// 8 + 48 + 32 + 4 + 8 = 108.
constexpr std::size_t kApproximateRecord = 108;

// Eight bytes, lowest first: 0x34 0x12 followed by zeros gives 0x1234. The cast to unsigned char
// matters where char is signed, since a byte of 0x80 or more would otherwise fill the higher bits
// with ones.
std::uint64_t ReadNumber(std::string_view bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return value;
}

void WriteNumber(std::string& bytes, std::size_t at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Expects a whole patch as MakePatch gives it: three frames one after the other from byte 0, then
// the record. The damage rows therefore take the patch apart first and spoil it afterwards.
ApproximateParts TakeApart(std::string_view patch) {
  ApproximateParts parts;
  const std::size_t record = patch.size() - kApproximateRecord;
  parts.targetSize = ReadNumber(patch, record + 8);
  std::size_t frame = 0;
  for (int s = 0; s < 3; ++s) {
    // Stream s has its two numbers at 16 + 16 * s and eight bytes later: 16 and 24 for the steps,
    // 32 and 40 for the differences, 48 and 56 for the inserted bytes.
    parts.sizes[s][0] = ReadNumber(patch, record + 16 + 16 * s);
    parts.sizes[s][1] = ReadNumber(patch, record + 24 + 16 * s);
    parts.streams[s].resize(parts.sizes[s][1]);
    ZSTD_decompress(parts.streams[s].data(), parts.streams[s].size(), patch.data() + frame, parts.sizes[s][0]);
    frame += parts.sizes[s][0];
  }
  parts.digest = std::string(patch.substr(record + 64, 32));
  parts.referenceSize = ReadNumber(patch, patch.size() - 8);
  return parts;
}

std::string Record(const ApproximateParts& parts) {
  std::string record(kApproximateRecord, '\0');
  // One number holds both header fields of a skippable frame: its magic in the low 32 bits and, in
  // the high 32 bits, the length of what follows, 108 - 8 = 100.
  WriteNumber(record, 0, 0x184D2A50 | (std::uint64_t{kApproximateRecord - 8} << 32));
  WriteNumber(record, 8, parts.targetSize);
  for (int s = 0; s < 3; ++s) {
    WriteNumber(record, 16 + 16 * s, parts.sizes[s][0]);
    WriteNumber(record, 24 + 16 * s, parts.sizes[s][1]);
  }
  record.replace(64, 32, parts.digest);
  record.replace(96, 4, "UDP2");
  WriteNumber(record, 100, parts.referenceSize);
  return record;
}

// Compresses the streams again, and records their new sizes.
std::string PutTogether(ApproximateParts parts) {
  std::string patch;
  for (int s = 0; s < 3; ++s) {
    // ZSTD_compressBound is the largest size that a frame of this input can take, so compression
    // has room; the string is then cut to what was used.
    std::string frame(ZSTD_compressBound(parts.streams[s].size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), parts.streams[s].data(), parts.streams[s].size(), 3));
    parts.sizes[s][0] = frame.size();
    parts.sizes[s][1] = parts.streams[s].size();
    patch += frame;
  }
  // Target size, digest and reference size are passed on unchanged, so an altered stream meets the
  // record of the true target.
  return patch + Record(parts);
}

// A patch whose streams `change` altered, compressed again with a record to match.
std::function<std::string(std::string)> Restreamed(std::function<void(ApproximateParts&)> change) {
  // The frames and their recorded sizes stay well formed, so a refusal must come from the checks
  // on what the streams say and not from the codec. The function copies `change` because it is run
  // later, from the table.
  return [change](std::string patch) {
    ApproximateParts parts = TakeApart(patch);
    change(parts);
    return PutTogether(std::move(parts));
  };
}

// A patch whose record `change` altered, its frames as they were.
std::function<std::string(std::string)> Rerecorded(std::function<void(ApproximateParts&)> change) {
  return [change](std::string patch) {
    ApproximateParts parts = TakeApart(patch);
    change(parts);
    return patch.substr(0, patch.size() - kApproximateRecord) + Record(parts);
  };
}

// The steps stream: three numbers a step (bytes added from the reference, bytes inserted,
// the move in the reference with its sign in the lowest bit), seven bits a byte.
using Steps = std::vector<std::array<std::uint64_t, 3>>;

// Needs input that ends with a whole step, as the steps stream of a proper patch does.
Steps DecodeSteps(std::string_view encoded) {
  Steps steps;
  std::size_t at = 0;
  while (at < encoded.size()) {
    std::array<std::uint64_t, 3> step{};
    for (std::uint64_t& field : step) {
      int shift = 0;
      for (;; shift += 7) {
        // The low seven bits come first and the high bit says that more follow: 0xac 0x02 is 44 +
        // 2 * 128 = 300.
        const auto byte = static_cast<unsigned char>(encoded[at++]);
        field |= std::uint64_t{byte & 0x7fu} << shift;
        if ((byte & 0x80) == 0) break;
      }
    }
    steps.push_back(step);
  }
  return steps;
}

std::string EncodeSteps(const Steps& steps) {
  std::string encoded;
  for (const auto& step : steps) {
    for (std::uint64_t field : step) {
      // The loop leaves a last byte below 0x80, so zero still takes one byte and a step at least
      // three; 300 becomes 0xac 0x02.
      for (; field >= 0x80; field >>= 7) encoded.push_back(static_cast<char>((field & 0x7f) | 0x80));
      encoded.push_back(static_cast<char>(field));
    }
  }
  return encoded;
}

// Folds the sign into the lowest bit so that short moves either way stay small numbers: 3 becomes
// 6 and -3 becomes 5. The cast comes before the shift to keep it defined at the limit: the most
// negative distance shifts to 0 and gives 2^64 - 1.
std::uint64_t Move(std::int64_t distance) {
  return distance < 0 ? ~(static_cast<std::uint64_t>(distance) << 1) : static_cast<std::uint64_t>(distance) << 1;
}

// Sets field 0 (bytes added from the reference), 1 (bytes inserted) or 2 (the move in the
// reference, as Move gives it) of step `step`.
std::function<void(ApproximateParts&)> SetStep(std::size_t step, int field, std::uint64_t value) {
  return [=](ApproximateParts& parts) {
    Steps steps = DecodeSteps(parts.streams[0]);
    // at() throws if the patch has no such step. The new number may take more or fewer bytes,
    // which is why the whole stream is encoded again and PutTogether records its new length.
    steps.at(step)[static_cast<std::size_t>(field)] = value;
    parts.streams[0] = EncodeSteps(steps);
  };
}

std::function<std::string(std::string)> FlippedInStream(int stream) {
  return [stream](std::string patch) {
    const ApproximateParts parts = TakeApart(patch);
    // The compressed sizes of the streams before this one add up to its offset; half of its own
    // size more lands in the middle of its frame.
    std::size_t start = 0;
    for (int s = 0; s < stream; ++s) start += parts.sizes[s][0];
    return Flipped(std::move(patch), start + parts.sizes[stream][0] / 2);
  };
}

// For the sums that check a step or a size: a test that adds before it compares would wrap, 5 +
// kHuge being 4, and let the number through.
constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
constexpr auto kApproximate = PatchFormat::Approximate;
const std::set<ErrorKind> kDamaged{ErrorKind::DamagedPatch};

// A byte changed inside the frame lands in the codec's headers (it refuses the frame) or
// in the rebuilt bytes (the checksum refuses them): either way an error, never success.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedPatch,
    testing::Values(
        Damage{"Empty", [](std::string) { return std::string(); }, {ErrorKind::DamagedPatch}},
        Damage{"NotAPatch", [](std::string) { return std::string("a web server's error page, not a patch"); },
               {ErrorKind::DamagedPatch}},
        Damage{"CutShort", [](std::string p) { return p.substr(0, p.size() / 2); }, {ErrorKind::DamagedPatch}},
        Damage{"FrameCutShortRecordKept",
               [](std::string p) { return p.substr(0, (p.size() - 20) / 2) + p.substr(p.size() - 20); },
               {ErrorKind::DamagedPatch}},
        Damage{"BytesAppended", [](std::string p) { return p + "trailing"; }, {ErrorKind::DamagedPatch}},
        Damage{"BytesBetweenFrameAndRecord",
               [](std::string p) { return p.substr(0, p.size() - 20) + "stray" + p.substr(p.size() - 20); },
               {ErrorKind::DamagedPatch}},
        Damage{"FrameMagicChanged", [](std::string p) { return Flipped(std::move(p), 0); }, {ErrorKind::DamagedPatch}},
        Damage{"ChecksumChanged", [](std::string p) { return Flipped(std::move(p), p.size() - 21); },
               {ErrorKind::RebuiltChecksum}},
        Damage{"ByteChangedAtAQuarter", [](std::string p) { return Flipped(std::move(p), p.size() / 4); },
               {ErrorKind::DamagedPatch, ErrorKind::RebuiltChecksum}},
        Damage{"ByteChangedHalfWay", [](std::string p) { return Flipped(std::move(p), p.size() / 2); },
               {ErrorKind::DamagedPatch, ErrorKind::RebuiltChecksum}},
        Damage{"ByteChangedNearTheEnd", [](std::string p) { return Flipped(std::move(p), p.size() - 40); },
               {ErrorKind::DamagedPatch, ErrorKind::RebuiltChecksum}},
        Damage{"OnlyTheRecord", [](std::string p) { return p.substr(p.size() - 20); }, {ErrorKind::DamagedPatch}},
        Damage{"SkippableFrameInPlaceOfTheData",
               [](std::string p) { return p.substr(p.size() - 20, 16) + std::string(4, '\0') + p.substr(p.size() - 20); },
               {ErrorKind::DamagedPatch}},
        Damage{"RecordTagChanged", [](std::string p) { return Flipped(std::move(p), p.size() - 12); },
               {ErrorKind::DamagedPatch}},
        Damage{"RecordNamesAnotherReferenceSize", [](std::string p) { return Flipped(std::move(p), p.size() - 8); },
               {ErrorKind::WrongReference}},
        // The approximate format: its steps point into the reference and the output, and
        // every one is checked before use.
        Damage{"ApproximateTakenApartAndPutTogether", Restreamed([](ApproximateParts&) {}), {}, kApproximate},
        Damage{"ApproximateEmpty", [](std::string) { return std::string(); }, kDamaged, kApproximate},
        Damage{"ApproximateCutShort", [](std::string p) { return p.substr(0, p.size() / 2); }, kDamaged, kApproximate},
        Damage{"ApproximateOnlyTheRecord", [](std::string p) { return p.substr(p.size() - kApproximateRecord); }, kDamaged,
               kApproximate},
        Damage{"ApproximateStreamCutShortRecordKept",
               [](std::string p) { return p.substr(0, 40) + p.substr(p.size() - kApproximateRecord); }, kDamaged,
               kApproximate},
        Damage{"ApproximateBytesAppended", [](std::string p) { return p + "trailing"; }, kDamaged, kApproximate},
        Damage{"ApproximateStepSeeksBeforeTheReference", Restreamed(SetStep(0, 2, Move(-std::int64_t{4 * MiB}))),
               kDamaged, kApproximate},
        Damage{"ApproximateStepSeeksPastTheReference", Restreamed(SetStep(0, 2, Move(256 * KiB + 1))), kDamaged, kApproximate},
        Damage{"ApproximateStepSeeksByTheLargestNegative",
               Restreamed(SetStep(0, 2, Move(std::numeric_limits<std::int64_t>::min()))), kDamaged, kApproximate},
        Damage{"ApproximateStepAddsPastTheReference", Restreamed(SetStep(0, 0, 256 * KiB + 1)), kDamaged, kApproximate},
        Damage{"ApproximateStepAddsPastTheTarget", Restreamed(SetStep(0, 0, kHuge)), kDamaged, kApproximate},
        Damage{"ApproximateStepInsertsPastTheTarget", Restreamed(SetStep(0, 1, kHuge - 1)), kDamaged, kApproximate},
        Damage{"ApproximateStepsEndEarly",
               Restreamed([](ApproximateParts& p) {
                 Steps steps = DecodeSteps(p.streams[0]);
                 // Whole steps remain, so this cannot be refused as a number cut midway; what is
                 // missing is the part that the last step rebuilt.
                 steps.pop_back();
                 p.streams[0] = EncodeSteps(steps);
               }),
               kDamaged, kApproximate},
        Damage{"ApproximateStepsCutMidway", Restreamed([](ApproximateParts& p) { p.streams[0] += "\1\x80"; }), kDamaged,
               kApproximate},
        Damage{"ApproximateStepNumberBeyond64Bits",
               Restreamed([](ApproximateParts& p) { p.streams[0] += std::string(9, '\xff') + "\x02"; }), kDamaged,
               kApproximate},
        Damage{"ApproximateExtraStepThatRebuildsMore",
               Restreamed([](ApproximateParts& p) { p.streams[0] += std::string("\0\1\0", 3); }), kDamaged,
               kApproximate},
        Damage{"ApproximateMoreStepsThanBytes",
               Restreamed([](ApproximateParts& p) { p.streams[0] += std::string(3 * (256 * KiB + 2), '\0'); }), kDamaged,
               kApproximate},
        Damage{"ApproximateFlippedByteInTheSteps", FlippedInStream(0), kDamaged, kApproximate},
        Damage{"ApproximateFlippedByteInTheDifferences", FlippedInStream(1), kDamaged, kApproximate},
        Damage{"ApproximateFlippedByteInTheInsertedBytes", FlippedInStream(2), kDamaged, kApproximate},
        Damage{"ApproximateDifferencesEndEarly",
               Restreamed([](ApproximateParts& p) {
                 // One byte moves from the differences to the inserted bytes, so the two lengths
                 // still add up to the same; each stream must be checked against what the steps
                 // use.
                 p.streams[1].pop_back();
                 p.streams[2] += "x";
               }),
               kDamaged, kApproximate},
        Damage{"ApproximateSecondFrameInsideAStream",
               [](std::string p) {
                 ApproximateParts parts = TakeApart(p);
                 std::string extra(64, '\0');
                 extra.resize(ZSTD_compress(extra.data(), extra.size(), "x", 1, 1));
                 // The extra frame goes behind the last stream and is counted in that stream's
                 // compressed size, so the lengths still fill the patch exactly. The recorded
                 // uncompressed size stays, and the frame's one byte is too many.
                 parts.sizes[2][0] += extra.size();
                 const std::size_t end = p.size() - kApproximateRecord;
                 return p.substr(0, end) + extra + Record(parts);
               },
               kDamaged, kApproximate},
        Damage{"ApproximateSkippableFrameInPlaceOfAStream",
               [](std::string p) {
                 const ApproximateParts parts = TakeApart(p);
                 // Turns the first frame into one that decoders skip, with a length that covers
                 // exactly the rest of that frame. It decodes to nothing without an error, so the
                 // missing steps have to be noticed.
                 WriteNumber(p, 0, 0x184D2A50 | (std::uint64_t{parts.sizes[0][0] - 8} << 32));
                 return p;
               },
               kDamaged, kApproximate},
        Damage{"ApproximateRecordSaysTheTargetIsLarger", Rerecorded([](ApproximateParts& p) { ++p.targetSize; }),
               {ErrorKind::OutputTooLarge}, kApproximate},
        Damage{"ApproximateRecordSaysTheTargetIsSmaller", Rerecorded([](ApproximateParts& p) { --p.targetSize; }),
               kDamaged, kApproximate},
        Damage{"ApproximateRecordMovesBytesBetweenStreams",
               Rerecorded([](ApproximateParts& p) { ++p.sizes[0][0]; --p.sizes[1][0]; }), kDamaged, kApproximate},
        Damage{"ApproximateRecordGivesAStreamMoreThanThePatch",
               Rerecorded([](ApproximateParts& p) { p.sizes[1][0] = kHuge - 4; }), kDamaged, kApproximate},
        Damage{"ApproximateRecordGivesAStreamOneByteMore",
               Rerecorded([](ApproximateParts& p) { ++p.sizes[1][1]; --p.sizes[2][1]; }), kDamaged, kApproximate},
        Damage{"ApproximateRecordGivesTheStepsOtherBytes", Rerecorded([](ApproximateParts& p) { ++p.sizes[0][1]; }),
               kDamaged, kApproximate},
        Damage{"ApproximateRecordChecksumChanged", Rerecorded([](ApproximateParts& p) { p.digest[5] ^= 1; }),
               {ErrorKind::RebuiltChecksum}, kApproximate},
        Damage{"ApproximateRecordNamesAnotherReferenceSize", Rerecorded([](ApproximateParts& p) { ++p.referenceSize; }),
               {ErrorKind::WrongReference}, kApproximate}),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// --- Wrong references -----------------------------------------------------------------

// A reference of another size is refused before anything is rebuilt; one of the same size
// with other bytes is caught by the checksum at the end, after the sink has had bytes the
// caller must throw away. Bytes the patch never takes from the reference do not matter.
class WrongReference : public testing::TestWithParam<PatchFormat> {};

TEST_P(WrongReference, OfAnotherSizeIsRefusedBeforeAnyOutput) {
  const std::string reference = RandomBytes(256 * KiB, 12);
  const std::string target = WithChangedBlocks(reference, 4, 4 * KiB, 13);
  const std::string patch = Patch(reference, target, GetParam());
  for (const std::string& wrong : {reference.substr(1), reference + "x", std::string()}) {
    const Applied applied = Apply(wrong, patch, target.size());
    ASSERT_FALSE(applied.result.ok());
    EXPECT_EQ(applied.result.kind(), ErrorKind::WrongReference) << applied.result.error().Describe();
    EXPECT_TRUE(applied.output.empty());
  }
}

TEST_P(WrongReference, OfTheSameSizeFailsTheChecksum) {
  const std::string reference = RandomBytes(256 * KiB, 14);
  const std::string target = WithChangedBlocks(reference, 4, 4 * KiB, 15);
  const std::string patch = Patch(reference, target, GetParam());
  // A locally changed installed file: the same size, its middle rewritten.
  std::string modified = reference;
  // In this reference of 64 blocks one changed block falls in each quarter, so at most one of the
  // two blocks rewritten here differs in the target. The other is the same in the true reference
  // and the target, and the patch takes it from the reference.
  modified.replace(100 * KiB, 8 * KiB, RandomBytes(8 * KiB, 16));
  const Applied applied = Apply(modified, patch, target.size());
  ASSERT_FALSE(applied.result.ok());
  EXPECT_EQ(applied.result.kind(), ErrorKind::RebuiltChecksum) << applied.result.error().Describe();
}

// Smallest is left out because it gives one of these two formats.
INSTANTIATE_TEST_SUITE_P(Formats, WrongReference, testing::Values(PatchFormat::Prefix, PatchFormat::Approximate),
                         [](const testing::TestParamInfo<PatchFormat>& info) { return FormatName(info.param); });

// --- The bound on the output --------------------------------------------------------

// A frame that does not say how much it rebuilds, as a damaged or hostile patch may be:
// only counting the output can stop it.
std::string PatchWithoutDeclaredSize(std::string_view reference, std::string_view target) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  // The codec knows the size here and would write it into the frame's header; this turns that off.
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  // Wide enough for the reference and the target together. The decoder learns its memory need from
  // this number, since no declared size is there to limit it.
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, WindowLogFor(reference.size() + target.size()));
  ZSTD_CCtx_refPrefix(context, reference.data(), reference.size());
  std::string frame(ZSTD_compressBound(target.size()), '\0');
  frame.resize(ZSTD_compress2(context, frame.data(), frame.size(), target.data(), target.size()));
  ZSTD_freeCCtx(context);
  // Made for its ending alone. The prefix format has to win here, since its record is the last 20
  // bytes; the approximate format ends in 108.
  const std::string proper = Patch(reference, target);
  return frame + proper.substr(proper.size() - 20);  // the reference's record of a proper patch
}

TEST(OutputBound, APatchThatRebuildsMoreThanExpectedIsStopped) {
  const std::string reference = RandomBytes(64 * KiB, 17);
  const std::uint64_t bound = 1 * MiB;
  // Highly compressible: a few bytes of patch rebuild a great deal, as a hostile patch would.
  const std::string slightlyOver = reference + std::string(1 * MiB, 'z');
  const std::string farOver = reference + std::string(8 * MiB, 'z');
  struct Case {
    const char* name;
    std::string patch;
    std::string target;
    ErrorKind failure;
    // True where the refusal comes from counting, after bytes have reached the sink; false where
    // the record or the frame's header is enough to refuse.
    bool outputBeforeRefusal;
  };
  // slightlyOver is 64 KiB + 1 MiB, just past the bound. With the reference that is 1.125 MiB and
  // needs a window log of 21, the same as reference and bound need, so decoding starts and is
  // stopped by counting. farOver with the reference is 8.125 MiB and needs 24, which is too wide.
  const Case cases[] = {
      {"declared size over the bound", Patch(reference, farOver), farOver, ErrorKind::OutputTooLarge, false},
      {"approximate format, declared size over the bound", Patch(reference, farOver, PatchFormat::Approximate), farOver,
       ErrorKind::OutputTooLarge, false},
      {"no declared size", PatchWithoutDeclaredSize(reference, slightlyOver), slightlyOver, ErrorKind::OutputTooLarge,
       true},
      // Its window asks for more memory than the reference and the bound need: refused
      // before the decoder takes it.
      {"no declared size, a window wider than needed", PatchWithoutDeclaredSize(reference, farOver), farOver,
       ErrorKind::DamagedPatch, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.patch.size(), 64 * KiB);
    const Applied applied = Apply(reference, c.patch, bound);
    ASSERT_FALSE(applied.result.ok());
    EXPECT_EQ(applied.result.kind(), c.failure) << applied.result.error().Describe();
    EXPECT_LE(applied.output.size(), bound);
    EXPECT_EQ(!applied.output.empty(), c.outputBeforeRefusal);
    // With the true size as the bound, the same patch rebuilds its target.
    const Applied exact = Apply(reference, c.patch, c.target.size());
    ASSERT_TRUE(exact.result.ok()) << exact.result.error().Describe();
    EXPECT_TRUE(exact.output == c.target);
  }
}

TEST(OutputBound, ASinkThatRefusesStopsTheRebuild) {
  const std::string reference = RandomBytes(64 * KiB, 18);
  const std::string target = reference + RandomBytes(1 * MiB, 19);
  for (const PatchFormat format : kEveryFormat) {
    SCOPED_TRACE(FormatName(format));
    const std::string patch = Patch(reference, target, format);
    int calls = 0;
    // Refuses the first piece; a second call would mean that the rebuild went on after the
    // refusal.
    const Result<std::uint64_t> result = ApplyPatch(reference, patch, target.size(), [&](std::string_view) {
      ++calls;
      return false;
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.kind(), ErrorKind::SinkFailed);
    EXPECT_EQ(calls, 1);
  }
}

// --- Files too large for a patch -----------------------------------------------------

// Sparse files: mapped, never read, because the size alone decides.
TEST(Span, FilesLargerThanAPatchMaySpanAreRefused) {
  TempDevice folder;
  folder.Write("big", "");
  // The same file serves as reference and target, so half the limit plus one byte is enough for
  // the two together to exceed it. Growing the file this way leaves a hole instead of writing its
  // bytes.
  std::filesystem::resize_file(folder.Host("big"), kLargestSpan / 2 + 1);
  Result<MappedFile> big = MappedFile::Open(folder.Host("big"));
  ASSERT_TRUE(big.ok()) << big.error().Describe();

  const Result<std::string> made = MakePatch(big->bytes(), big->bytes());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.kind(), ErrorKind::PatchTooLarge);
  EXPECT_NE(made.error().Describe().find("exceed"), std::string::npos) << made.error().Describe();

  // Applying checks the reference and the expected output the same way, before the codec
  // could ask for a window that large.
  const std::string reference = RandomBytes(4 * KiB, 20);
  const std::string patch = Patch(reference, reference);
  // The patch itself is tiny. The bound is the whole span, and the 4 KiB of the reference come on
  // top, so their sum is over the limit.
  const Applied applied = Apply(reference, patch, kLargestSpan);
  ASSERT_FALSE(applied.result.ok());
  EXPECT_EQ(applied.result.kind(), ErrorKind::PatchTooLarge);
}

TEST(Span, WindowLogSpansTheBytesGiven) {
  struct Case {
    std::uint64_t bytes;
    int log;
  };
  // The log of the smallest power of two that holds the bytes, never below 10, the smallest window
  // zstd has. 1024 fits in 2^10 and one byte more takes 11; 64 MiB is 2^26 and one byte more takes
  // 27.
  for (const Case& c : {Case{0, 10}, Case{1024, 10}, Case{1025, 11}, Case{64 * MiB, 26}, Case{64 * MiB + 1, 27},
                        Case{kLargestSpan, 30}}) {
    EXPECT_EQ(WindowLogFor(c.bytes), c.log) << c.bytes;
  }
}

}  // namespace
}  // namespace delta
