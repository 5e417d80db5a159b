#include "updater/delta/approximate_match.h"

#include <divsufsort.h>

#include <algorithm>
#include <limits>
#include <new>

namespace delta {

using platform::Error;
using platform::ErrorKind;
using platform::Result;

namespace {

// A match found by the index is taken in place of the current alignment once it is this
// many bytes better than what the current alignment already matches over the same bytes:
// a shorter gain costs more in steps than it saves in differences.
constexpr std::int64_t kBetterBy = 8;

struct Match {
  std::size_t position = 0;  // in the reference
  std::size_t length = 0;
};

std::int64_t Length(const Match& match) { return static_cast<std::int64_t>(match.length); }

std::size_t CommonPrefix(std::string_view a, std::string_view b) {
  const std::size_t most = std::min(a.size(), b.size());
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(most), b.begin()).first -
                                  a.begin());
}

// Byte-wise order, as the suffixes are sorted. Compared up to the first difference only:
// a comparison through memcmp is checked over its whole length where memory is watched
// (the sanitizers intercept it), which on long runs of equal bytes made the search
// quadratic.
bool SortsBefore(std::string_view a, std::string_view b) {
  const std::size_t common = CommonPrefix(a, b);
  if (common == a.size() || common == b.size()) return a.size() < b.size();
  return static_cast<unsigned char>(a[common]) < static_cast<unsigned char>(b[common]);
}

// The reference's suffixes in sorted order: the longest exact match of any string in the
// reference lies next to where the string would sort among them.
class SuffixIndex {
 public:
  explicit SuffixIndex(std::string_view reference) : reference_(reference) {}

  bool Build() {
    if (reference_.empty()) return true;
    try {
      suffixes_.resize(reference_.size());
    } catch (const std::bad_alloc&) {
      return false;
    }
    return divsufsort(reinterpret_cast<const sauchar_t*>(reference_.data()), suffixes_.data(),
                      static_cast<saidx_t>(reference_.size())) == 0;
  }

  Match Longest(std::string_view wanted) const {
    if (suffixes_.empty() || wanted.empty()) return {};
    const auto sortsBefore = [&](saidx_t start) { return SortsBefore(Suffix(start), wanted); };
    const auto after = std::partition_point(suffixes_.begin(), suffixes_.end(), sortsBefore);
    Match best;
    for (auto candidate : {after - (after == suffixes_.begin() ? 0 : 1), after}) {
      if (candidate == suffixes_.end()) continue;
      const std::size_t length = CommonPrefix(Suffix(*candidate), wanted);
      if (length > best.length || best.length == 0) best = {static_cast<std::size_t>(*candidate), length};
    }
    return best;
  }

 private:
  std::string_view Suffix(saidx_t start) const { return reference_.substr(static_cast<std::size_t>(start)); }

  std::string_view reference_;
  std::vector<saidx_t> suffixes_;
};

// Walks the target once, keeping the alignment (target position minus reference position)
// of the last match, and closes a step wherever a better alignment starts.
class Differ {
 public:
  Differ(std::string_view reference, std::string_view target, const SuffixIndex& index)
      : old_(reference), new_(target), index_(index) {}

  ApproximateDiff Run() {
    std::size_t scan = 0;
    Match match;
    while (scan < new_.size()) {
      scan += match.length;
      match = NextBetterMatch(scan);
      // The search stopped inside a region that the current alignment covers as well: keep
      // going, with no step.
      if (Length(match) == agreeing_ && scan < new_.size()) continue;
      CloseStep(scan, match);
    }
    return std::move(diff_);
  }

 private:
  bool AgreesAtCurrentAlignment(std::size_t at) const {
    const std::int64_t old = static_cast<std::int64_t>(at) + offset_;
    return old >= 0 && static_cast<std::size_t>(old) < old_.size() && old_[static_cast<std::size_t>(old)] == new_[at];
  }

  // Moves `scan` forward to where the index finds a match clearly better than the current
  // alignment, or one the current alignment equals exactly; `agreeing_` counts the bytes of
  // that match on which the current alignment agrees too.
  Match NextBetterMatch(std::size_t& scan) {
    agreeing_ = 0;
    std::size_t counted = scan;
    Match match;
    for (; scan < new_.size(); ++scan) {
      match = index_.Longest(new_.substr(scan));
      for (; counted < scan + match.length; ++counted)
        if (AgreesAtCurrentAlignment(counted)) ++agreeing_;
      if ((Length(match) == agreeing_ && match.length != 0) || Length(match) > agreeing_ + kBetterBy) break;
      if (AgreesAtCurrentAlignment(scan)) --agreeing_;
    }
    return match;
  }

  // How far the last match, continued past its exact end, still pays: the length at which
  // agreeing bytes outnumber the others by the most.
  std::size_t ForwardExtension(std::size_t scan) const {
    std::size_t best = 0;
    std::int64_t score = 0, bestScore = 0;
    for (std::size_t i = 0; lastScan_ + i < scan && lastPosition_ + i < old_.size();) {
      score += old_[lastPosition_ + i] == new_[lastScan_ + i] ? 1 : -1;
      ++i;
      if (score > bestScore) {
        bestScore = score;
        best = i;
      }
    }
    return best;
  }

  // The same for the new match, continued backwards from its start.
  std::size_t BackwardExtension(std::size_t scan, const Match& match) const {
    if (scan >= new_.size()) return 0;
    std::size_t best = 0;
    std::int64_t score = 0, bestScore = 0;
    for (std::size_t i = 1; scan >= lastScan_ + i && match.position >= i; ++i) {
      score += old_[match.position - i] == new_[scan - i] ? 1 : -1;
      if (score > bestScore) {
        bestScore = score;
        best = i;
      }
    }
    return best;
  }

  // Where both extensions claim the same bytes, the split that keeps the most agreeing bytes.
  void SplitOverlap(std::size_t scan, const Match& match, std::size_t& forward, std::size_t& backward) const {
    if (lastScan_ + forward <= scan - backward) return;
    const std::size_t overlap = lastScan_ + forward - (scan - backward);
    std::int64_t score = 0, bestScore = 0;
    std::size_t keep = 0;  // of the overlap, the bytes the new match takes
    for (std::size_t i = 0; i < overlap; ++i) {
      if (new_[lastScan_ + forward - overlap + i] == old_[lastPosition_ + forward - overlap + i]) ++score;
      if (new_[scan - backward + i] == old_[match.position - backward + i]) --score;
      if (score > bestScore) {
        bestScore = score;
        keep = i + 1;
      }
    }
    forward = forward + keep - overlap;
    backward -= keep;
  }

  void CloseStep(std::size_t scan, const Match& match) {
    std::size_t forward = ForwardExtension(scan);
    std::size_t backward = BackwardExtension(scan, match);
    SplitOverlap(scan, match, forward, backward);

    for (std::size_t i = 0; i < forward; ++i)
      diff_.differences.push_back(static_cast<char>(new_[lastScan_ + i] - old_[lastPosition_ + i]));
    const std::size_t insertFrom = lastScan_ + forward;
    const std::size_t insertTo = scan - backward;
    diff_.inserted.append(new_.substr(insertFrom, insertTo - insertFrom));
    const std::size_t nextPosition = match.position - backward;
    const Step step{forward, insertTo - insertFrom,
                    static_cast<std::int64_t>(nextPosition) - static_cast<std::int64_t>(lastPosition_ + forward)};
    // A step that rebuilds nothing only moves the reference's position: it joins the step
    // before, so that no patch needs more steps than it rebuilds bytes.
    if (step.add == 0 && step.insert == 0 && !diff_.steps.empty()) diff_.steps.back().seek += step.seek;
    else diff_.steps.push_back(step);

    lastScan_ = scan - backward;
    lastPosition_ = nextPosition;
    offset_ = static_cast<std::int64_t>(match.position) - static_cast<std::int64_t>(scan);
  }

  std::string_view old_;
  std::string_view new_;
  const SuffixIndex& index_;
  ApproximateDiff diff_;
  std::size_t lastScan_ = 0;
  std::size_t lastPosition_ = 0;
  std::int64_t offset_ = 0;
  std::int64_t agreeing_ = 0;
};

}  // namespace

Result<ApproximateDiff> FindApproximateMatches(std::string_view reference, std::string_view target) {
  if (reference.size() >= static_cast<std::size_t>(std::numeric_limits<saidx_t>::max()))
    return Error(ErrorKind::PatchTooLarge, "the old file (" + std::to_string(reference.size()) +
                                               " bytes) is too large to index for approximate matching");
  try {
    SuffixIndex index(reference);
    if (!index.Build()) return Error(ErrorKind::OutOfMemory, "not enough memory to index the old file");
    ApproximateDiff diff = Differ(reference, target, index).Run();
    // The last step's move of the reference's position leads nowhere.
    if (!diff.steps.empty()) diff.steps.back().seek = 0;
    return diff;
  } catch (const std::bad_alloc&) {
    return Error(ErrorKind::OutOfMemory, "not enough memory to compare the old and the new file");
  }
}

}  // namespace delta
