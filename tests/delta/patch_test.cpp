#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>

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

std::string Patch(std::string_view reference, std::string_view target) {
  Result<std::string> patch = MakePatch(reference, target);
  EXPECT_TRUE(patch.ok()) << patch.error().Describe();
  return patch.ok() ? patch.value() : std::string();
}

// Lines of a text file, numbered so that no two are alike.
std::string TextLines(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += "line " + std::to_string(i) + ": the quick brown fox, " + std::to_string(i * 7919 % 104729) + "\n";
  return text;
}

// --- Round trips ------------------------------------------------------------------

struct RoundTrip {
  const char* name;
  std::function<std::string()> reference;
  std::function<std::string(const std::string& reference)> target;
  std::size_t largestPatch;  // shows that the patch took the rest from the reference; 0: no bound
};

void PrintTo(const RoundTrip& c, std::ostream* out) { *out << c.name; }

class PatchRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(PatchRoundTrip, RebuildsTheTargetExactly) {
  const RoundTrip& c = GetParam();
  const std::string reference = c.reference();
  const std::string target = c.target(reference);
  const std::string patch = Patch(reference, target);
  if (c.largestPatch != 0) {
    EXPECT_LE(patch.size(), c.largestPatch);
  }

  const Applied applied = Apply(reference, patch, target.size());
  ASSERT_TRUE(applied.result.ok()) << applied.result.error().Describe();
  EXPECT_EQ(*applied.result, target.size());
  EXPECT_TRUE(applied.output == target) << "rebuilt " << applied.output.size() << " bytes, expected " << target.size();
}

// 12 MiB is more than the window the compression level chooses by itself (8 MiB): the
// large case carries the whole file unless long-range matching widens it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatchRoundTrip,
    testing::Values(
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
                  [](const std::string&) { return RandomBytes(765433, 7); }, 0}),
    [](const testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

// The patch is the codec's own format: its command-line tool rebuilds the target too,
// so a publisher can check a patch with a tool it trusts.
TEST(PatchFormat, TheCodecsCommandLineToolAppliesIt) {
  TempDevice folder;
  const std::string reference = RandomBytes(512 * KiB, 8);
  const std::string target = WithChangedBlocks(reference, 4, 4 * KiB, 9);
  folder.Write("old", reference);
  folder.Write("patch", Patch(reference, target));
  const ProgramRun run = RunProgram("/usr/bin/zstd", {"-d", "-q", "-f", "--patch-from=" + folder.Host("old").string(),
                                                      folder.Host("patch").string(), "-o", folder.Host("new").string()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(folder.Read("new") == target);
}

// --- Damaged patches ----------------------------------------------------------------

struct Damage {
  const char* name;
  std::function<std::string(std::string patch)> damage;
  std::set<ErrorKind> expected;
};

void PrintTo(const Damage& c, std::ostream* out) { *out << c.name; }

class DamagedPatch : public testing::TestWithParam<Damage> {
 protected:
  static constexpr std::size_t kRecord = 20;  // the reference's record that ends a patch
  const std::string reference_ = RandomBytes(256 * KiB, 10);
  const std::string target_ = WithChangedBlocks(reference_, 8, 4 * KiB, 11);
};

TEST_P(DamagedPatch, IsRefusedWithItsCause) {
  const Damage& c = GetParam();
  const std::string patch = c.damage(Patch(reference_, target_));
  const Applied applied = Apply(reference_, patch, target_.size());
  ASSERT_FALSE(applied.result.ok()) << "a damaged patch was applied";
  EXPECT_TRUE(c.expected.count(applied.result.kind()) == 1) << applied.result.error().Describe();
  EXPECT_FALSE(applied.result.error().Describe().empty());
  EXPECT_LE(applied.output.size(), target_.size());
}

std::string Flipped(std::string patch, std::size_t at) {
  patch[at] = static_cast<char>(patch[at] ^ 0x5a);
  return patch;
}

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
               {ErrorKind::WrongReference}}),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// --- Wrong references -----------------------------------------------------------------

// A reference of another size is refused before anything is rebuilt; one of the same size
// with other bytes is caught by the checksum at the end, after the sink has had bytes the
// caller must throw away. Bytes the patch never takes from the reference do not matter.
TEST(WrongReference, OfAnotherSizeIsRefusedBeforeAnyOutput) {
  const std::string reference = RandomBytes(256 * KiB, 12);
  const std::string target = WithChangedBlocks(reference, 4, 4 * KiB, 13);
  const std::string patch = Patch(reference, target);
  for (const std::string& wrong : {reference.substr(1), reference + "x", std::string()}) {
    const Applied applied = Apply(wrong, patch, target.size());
    ASSERT_FALSE(applied.result.ok());
    EXPECT_EQ(applied.result.kind(), ErrorKind::WrongReference) << applied.result.error().Describe();
    EXPECT_TRUE(applied.output.empty());
  }
}

TEST(WrongReference, OfTheSameSizeFailsTheChecksum) {
  const std::string reference = RandomBytes(256 * KiB, 14);
  const std::string target = WithChangedBlocks(reference, 4, 4 * KiB, 15);
  const std::string patch = Patch(reference, target);
  // A locally changed installed file: the same size, its middle rewritten.
  std::string modified = reference;
  modified.replace(100 * KiB, 8 * KiB, RandomBytes(8 * KiB, 16));
  const Applied applied = Apply(modified, patch, target.size());
  ASSERT_FALSE(applied.result.ok());
  EXPECT_EQ(applied.result.kind(), ErrorKind::RebuiltChecksum) << applied.result.error().Describe();
}

// --- The bound on the output --------------------------------------------------------

// A frame that does not say how much it rebuilds, as a damaged or hostile patch may be:
// only counting the output can stop it.
std::string PatchWithoutDeclaredSize(std::string_view reference, std::string_view target) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, WindowLogFor(reference.size() + target.size()));
  ZSTD_CCtx_refPrefix(context, reference.data(), reference.size());
  std::string frame(ZSTD_compressBound(target.size()), '\0');
  frame.resize(ZSTD_compress2(context, frame.data(), frame.size(), target.data(), target.size()));
  ZSTD_freeCCtx(context);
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
    bool outputBeforeRefusal;
  };
  const Case cases[] = {
      {"declared size over the bound", Patch(reference, farOver), farOver, ErrorKind::OutputTooLarge, false},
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
  const std::string patch = Patch(reference, target);
  int calls = 0;
  const Result<std::uint64_t> result = ApplyPatch(reference, patch, target.size(), [&](std::string_view) {
    ++calls;
    return false;
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.kind(), ErrorKind::SinkFailed);
  EXPECT_EQ(calls, 1);
}

// --- Files too large for a patch -----------------------------------------------------

// Sparse files: mapped, never read, because the size alone decides.
TEST(Span, FilesLargerThanAPatchMaySpanAreRefused) {
  TempDevice folder;
  folder.Write("big", "");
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
  const Applied applied = Apply(reference, patch, kLargestSpan);
  ASSERT_FALSE(applied.result.ok());
  EXPECT_EQ(applied.result.kind(), ErrorKind::PatchTooLarge);
}

TEST(Span, WindowLogSpansTheBytesGiven) {
  struct Case {
    std::uint64_t bytes;
    int log;
  };
  for (const Case& c : {Case{0, 10}, Case{1024, 10}, Case{1025, 11}, Case{64 * MiB, 26}, Case{64 * MiB + 1, 27},
                        Case{kLargestSpan, 30}}) {
    EXPECT_EQ(WindowLogFor(c.bytes), c.log) << c.bytes;
  }
}

}  // namespace
}  // namespace delta
