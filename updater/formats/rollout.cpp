/*
 * Turns a manifest's rollout lines into a Rollout, writes one back as lines, and picks the share
 * due at a moment. TakeRolloutLine gathers the raw texts without judging them; ReadRollout parses
 * them, refuses repeats and sorts the steps, and ShareAt relies on that order. FormatRolloutLines
 * checks the order instead of sorting, so a Rollout built by hand must already have it.
 */
#include "updater/formats/rollout.h"

#include <algorithm>
#include <ctime>

#include "platform/text.h"
#include "updater/formats/publication_stamp.h"

namespace formats {

namespace {

using platform::Error;
using platform::ErrorKind;

Error Malformed(std::u16string_view tag, const std::u16string& text, const std::string& why) {
  return Error(ErrorKind::Malformed, "<" + platform::Narrow(tag) + ">" + platform::Narrow(text) + ": " + why);
}

// The text's blank-separated words.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t begin = text.find_first_not_of(" \t", at);
    if (begin == std::string_view::npos) break;
    // Without a further blank find_first_of gives npos, which min turns into the end of the text,
    // so the last word is taken whole and the loop stops.
    const size_t end = std::min(text.find_first_of(" \t", begin), text.size());
    // Copied, not viewed: ReadRollout passes a temporary string that is gone once the call's
    // statement ends.
    words.emplace_back(text.substr(begin, end - begin));
    at = end;
  }
  return words;
}

}  // namespace

bool TakeRolloutLine(std::u16string_view tag, std::u16string_view rest, RolloutLines& lines) {
  // A repeated halt or draw line is appended, not overwritten, so that ReadRollout can see the
  // second one and refuse it.
  if (tag == u"rollout") lines.steps.emplace_back(rest);
  else if (tag == u"rollout-halted") lines.halts.emplace_back(rest);
  else if (tag == u"rollout-draw") lines.draws.emplace_back(rest);
  else return false;
  return true;
}

std::optional<std::uint32_t> ParsePercent(std::string_view text) {
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  // Refuses ".5", "12." and "12.345". At most three whole digits also keep the sum far from
  // overflow, 99999 at worst.
  if (whole.empty() || whole.size() > 3 || fraction.size() > 2 || (point != std::string_view::npos && fraction.empty()))
    return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  std::uint32_t hundredths = 0;
  // A missing digit counts as 0: "12.5" gives 50 hundredths, so 12 * 100 + 50 = 1250, while
  // "12.05" gives 1205.
  for (size_t i = 0; i < 2; ++i) {
    const char c = i < fraction.size() ? fraction[i] : '0';
    if (c < '0' || c > '9') return std::nullopt;
    hundredths = hundredths * 10 + static_cast<std::uint32_t>(c - '0');
  }
  const std::uint32_t share = value * 100 + hundredths;
  // Three whole digits can still exceed the fleet: "100.01" comes to 10001.
  if (share > kWholeFleet) return std::nullopt;
  return share;
}

std::string PercentText(std::uint32_t share) {
  std::string text = std::to_string(share / 100);
  if (const std::uint32_t rest = share % 100; rest != 0) {
    // The tenths digit is written even when 0, and a last 0 is dropped: 1205 becomes "12.05", 1250
    // becomes "12.5".
    text += '.';
    text += static_cast<char>('0' + rest / 10);
    if (rest % 10 != 0) text += static_cast<char>('0' + rest % 10);
  }
  return text;
}

platform::Result<Rollout> ReadRollout(const RolloutLines& lines) {
  Rollout rollout;
  for (const std::u16string& text : lines.steps) {
    const std::vector<std::string> words = Words(platform::Narrow(text));
    if (words.empty() || words.size() > 2) return Malformed(u"rollout", text, "not PERCENT or PERCENT TIME");
    RolloutStep step;
    const std::optional<std::uint32_t> share = ParsePercent(words[0]);
    if (!share) return Malformed(u"rollout", text, "the share is not a percentage from 0 to 100");
    step.share = *share;
    if (words.size() == 2) {
      step.from = ParseUtcTime(words[1]);
      if (!step.from) return Malformed(u"rollout", text, "the time is not YYYY-MM-DDThh:mm:ssZ");
    }
    // Two absent times compare equal too, so at most one step may go without a time.
    for (const RolloutStep& other : rollout.steps)
      if (other.from == step.from)
        return Malformed(u"rollout", text, step.from ? "a second step at that time" : "a second share without a time");
    rollout.steps.push_back(step);
  }
  // A step without a time holds from the start: before every step with one.
  std::stable_sort(rollout.steps.begin(), rollout.steps.end(), [](const RolloutStep& a, const RolloutStep& b) {
    return a.from.value_or(INT64_MIN) < b.from.value_or(INT64_MIN);
  });
  if (lines.halts.size() > 1) return Malformed(u"rollout-halted", lines.halts[1], "a second halt");
  if (!lines.halts.empty()) {
    rollout.haltedAt = ParseUtcTime(platform::Narrow(lines.halts.front()));
    if (!rollout.haltedAt) return Malformed(u"rollout-halted", lines.halts.front(), "not YYYY-MM-DDThh:mm:ssZ");
  }
  if (lines.draws.size() > 1) return Malformed(u"rollout-draw", lines.draws[1], "a second round");
  if (!lines.draws.empty()) {
    const std::optional<std::uint64_t> round = ParseSerial(platform::Narrow(lines.draws.front()));
    if (!round) return Malformed(u"rollout-draw", lines.draws.front(), "not a whole number");
    rollout.drawRound = *round;
  }
  return rollout;
}

platform::Result<std::string> FormatRolloutLines(const Rollout& rollout) {
  // Each time as the line writes it, and read back as the same second.
  auto timeText = [](std::int64_t time) -> std::optional<std::string> {
    std::string text = UtcTimestamp(static_cast<std::time_t>(time));
    // An absent result differs from any time, so a text that cannot be parsed is refused along
    // with one that reads as another second.
    if (ParseUtcTime(text) != time) return std::nullopt;
    return text;
  };
  std::string out;
  const RolloutStep* before = nullptr;
  for (const RolloutStep& step : rollout.steps) {
    if (step.share > kWholeFleet)
      return Error(ErrorKind::Invalid, "a share of " + std::to_string(step.share) + " hundredths of a percent");
    // Times must rise strictly, and only the first step may lack one: 100 then 100 fails, as does
    // 100 then none.
    if (before && (!step.from || (before->from && *before->from >= *step.from)))
      return Error(ErrorKind::Invalid, "rollout steps out of the order of their times");
    out += "<rollout>" + PercentText(step.share);
    if (step.from) {
      const std::optional<std::string> from = timeText(*step.from);
      if (!from) return Error(ErrorKind::Invalid, "a rollout step at a time out of reach");
      out += " " + *from;
    }
    out += "\r\n";
    before = &step;
  }
  if (rollout.haltedAt) {
    const std::optional<std::string> at = timeText(*rollout.haltedAt);
    if (!at) return Error(ErrorKind::Invalid, "a rollout halted at a time out of reach");
    out += "<rollout-halted>" + *at + "\r\n";
  }
  // Round 0 needs no line: it is what ReadRollout leaves when none is given.
  if (rollout.drawRound > 0) out += "<rollout-draw>" + std::to_string(rollout.drawRound) + "\r\n";
  return out;
}

std::uint32_t ShareAt(const Rollout& rollout, std::int64_t now) {
  if (rollout.steps.empty()) return kWholeFleet;
  std::uint32_t share = 0;
  // The steps are in time order, so the last one that matches wins, even with a smaller share than
  // an earlier one. With 500 from time 100 and 5000 from time 200, now = 150 gives 500 and now =
  // 50 leaves 0.
  for (const RolloutStep& step : rollout.steps)
    if (!step.from || *step.from <= now) share = step.share;
  return share;
}

}  // namespace formats
