/*
 * Pins down how the error types behave: each kind maps to a name and a category, an Error builds
 * its description from message, file, URL and cause, and Result and Status carry either success or
 * such an Error. The tests build their errors in place, often through chained setters, and compare
 * what comes out. They share no state and need no order among themselves. Two small helpers play
 * the part of callers, which brings in the implicit conversions from a value or an Error.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace platform {
namespace {

// The loop below counts from 0 up to this value, so it must be the kind with the highest number:
// one added behind it would go unchecked. A gap in the numbering would be visited too and would
// need a name.
constexpr ErrorKind kLastKind = ErrorKind::Usage;

TEST(ErrorKinds, EveryKindHasItsOwnNameAndACategory) {
  std::set<std::string_view> names;
  for (int i = 0; i <= static_cast<int>(kLastKind); ++i) {
    const auto kind = static_cast<ErrorKind>(i);
    const std::string_view name = KindName(kind);
    EXPECT_NE(name, "?") << "kind " << i << " has no name";
    // insert reports false in second when the name is already in the set, which catches two kinds
    // sharing one name.
    EXPECT_TRUE(names.insert(name).second) << name << " names two kinds";
    if (kind != ErrorKind::None) {
      EXPECT_NE(CategoryOf(kind), ErrorCategory::None) << name;
    }
  }
  EXPECT_EQ(CategoryOf(ErrorKind::None), ErrorCategory::None);
}

TEST(ErrorKinds, KindsSitInTheirCategory) {
  struct Row {
    ErrorKind kind;
    ErrorCategory category;
  };
  const Row rows[] = {
      {ErrorKind::NotFound, ErrorCategory::Device},      {ErrorKind::Busy, ErrorCategory::Device},
      {ErrorKind::Io, ErrorCategory::Device},            {ErrorKind::Malformed, ErrorCategory::Verify},
      {ErrorKind::Crypto, ErrorCategory::Verify},        {ErrorKind::BadSignature, ErrorCategory::Verify},
      {ErrorKind::Cancelled, ErrorCategory::Transfer},   {ErrorKind::HttpStatus, ErrorCategory::Transfer},
      {ErrorKind::Incomplete, ErrorCategory::Transfer},  {ErrorKind::Usage, ErrorCategory::Tool},
      {ErrorKind::ServerBusy, ErrorCategory::Transfer},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CategoryOf(row.kind), row.category) << KindName(row.kind);
    // Asks again through an Error object, so the member and the free function cannot drift apart.
    EXPECT_EQ(Error(row.kind, "x").category(), row.category) << KindName(row.kind);
  }
}

// Context follows the message in parentheses, file before URL, and causes follow after a colon.
// Whatever the message already contains is left out: "cannot open \a.txt" gets no second
// "(\a.txt)". With an empty message the file stands alone, without parentheses.
TEST(ErrorDescribe, AddsOnlyTheContextTheMessageDoesNotName) {
  struct Row {
    const char* name;
    Error error;
    std::string expected;
  };
  const Row rows[] = {
      {"bare message", Error(ErrorKind::Io, "disk full"), "disk full"},
      {"file added", Error(ErrorKind::Io, "disk full").InFile("\\a.txt"), "disk full (\\a.txt)"},
      {"file already named",
       Error(ErrorKind::NotFound, "cannot open \\a.txt").InFile("\\a.txt"), "cannot open \\a.txt"},
      {"url added", Error(ErrorKind::HttpStatus, "HTTP 404").AtUrl("http://h/f"), "HTTP 404 (http://h/f)"},
      {"file and url",
       Error(ErrorKind::Io, "write failed").InFile("\\t\\f").AtUrl("http://h/f"),
       "write failed (\\t\\f) (http://h/f)"},
      {"cause",
       Error(ErrorKind::Malformed, "bad signature file").CausedBy(Error(ErrorKind::Io, "read error")),
       "bad signature file: read error"},
      {"cause with its own file",
       Error(ErrorKind::Malformed, "bad key").CausedBy(Error(ErrorKind::NotFound, "missing").InFile("\\k")),
       "bad key: missing (\\k)"},
      {"cause already quoted",
       Error(ErrorKind::Io, "copy failed: no space").CausedBy(Error(ErrorKind::Io, "no space")),
       "copy failed: no space"},
      {"context only", Error(ErrorKind::Io, "").InFile("\\f"), "\\f"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.error.Describe(), row.expected) << row.name;
}

TEST(ErrorCause, CausesChainFromOutermostToFirst) {
  Error top(ErrorKind::Malformed, "top");
  top.CausedBy(Error(ErrorKind::Io, "middle"));
  // A second CausedBy does not replace the first cause but goes to the end of the chain, so
  // "first" becomes the cause of "middle".
  top.CausedBy(Error(ErrorKind::NotFound, "first"));

  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), "middle");
  ASSERT_NE(top.cause()->cause(), nullptr);
  EXPECT_EQ(top.cause()->cause()->kind(), ErrorKind::NotFound);
  EXPECT_EQ(top.cause()->cause()->cause(), nullptr);
  EXPECT_EQ(top.Describe(), "top: middle: first");
}

TEST(ErrorCause, ACopyTakesContextOfItsOwn) {
  Error original(ErrorKind::Io, "failed");
  original.CausedBy(Error(ErrorKind::NotFound, "below"));
  Error copy = original;
  // The new cause lands beneath "below", which came with the copy. If both errors shared that link
  // of the chain, "deeper" would show up in the original's description as well.
  copy.InFile("\\copy").CausedBy(Error(ErrorKind::Busy, "deeper"));

  EXPECT_EQ(original.file(), "");
  EXPECT_EQ(original.Describe(), "failed: below");
  EXPECT_EQ(copy.Describe(), "failed (\\copy): below: deeper");
}

// Both returns convert implicitly into the Result. A unique_ptr cannot be copied, so the value has
// to be moved in.
Result<std::unique_ptr<int>> MakeOrFail(bool fail) {
  if (fail) return Error(ErrorKind::Invalid, "refused");
  return std::make_unique<int>(7);
}

TEST(Result, CarriesAMoveOnlyValueOrTheError) {
  Result<std::unique_ptr<int>> made = MakeOrFail(false);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.kind(), ErrorKind::None);
  // The result is given up as an rvalue so that value() can hand the pointer out by move.
  std::unique_ptr<int> taken = std::move(made).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);

  Result<std::unique_ptr<int>> failed = MakeOrFail(true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.kind(), ErrorKind::Invalid);
  EXPECT_EQ(failed.error().message(), "refused");
  EXPECT_FALSE(failed.cancelled());
}

TEST(Result, ACancelIsItsOwnOutcomeNotAFault) {
  const Result<int> cancelled = Error(ErrorKind::Cancelled, "cancelled");
  EXPECT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.cancelled());
  EXPECT_TRUE(cancelled.error().cancelled());
  // The kind alone makes it a cancel; the message may be empty.
  const Status stopped = Error(ErrorKind::Cancelled, "");
  EXPECT_TRUE(stopped.cancelled());
  EXPECT_FALSE(Status::Fail(ErrorKind::Network, "reset").cancelled());
  EXPECT_FALSE(Status::Ok().cancelled());
}

Status PassUp(const Result<int>& lower) {
  // A failure of one result type hands up as the status of the caller unchanged.
  return lower.ok() ? Status::Ok() : lower.error();
}

TEST(Status, FineByDefaultAndKeepsTheFailureHandedUp) {
  const Status fine;
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(fine.kind(), ErrorKind::None);
  EXPECT_EQ(fine.message(), "");

  // The Result made from this Error is a temporary that ends with the statement, so the status has
  // to keep message and file on its own for the checks below.
  const Status passed = PassUp(Error(ErrorKind::Exists, "already there").InFile("\\f"));
  ASSERT_FALSE(passed.ok());
  EXPECT_EQ(passed.kind(), ErrorKind::Exists);
  EXPECT_EQ(passed.message(), "already there");
  EXPECT_EQ(passed.error().file(), "\\f");
  EXPECT_TRUE(PassUp(3).ok());
}

// Callers hand up "whatever happened" as `Status s = result.error();`: a fine result must
// become a fine status, not a failure without a message.
TEST(Status, TheErrorOfAFineResultHandsUpAsFine) {
  const Result<int> fine = 5;
  // Asking a fine result for its error is allowed and yields kind None with an empty message,
  // which then converts to a fine status.
  EXPECT_EQ(fine.error().kind(), ErrorKind::None);
  EXPECT_EQ(fine.error().message(), "");
  const Status handed = fine.error();
  EXPECT_TRUE(handed.ok());
  EXPECT_EQ(Status::Ok().error().kind(), ErrorKind::None);

  const Result<int> failed = Error(ErrorKind::Busy, "held");
  // The same hand-up without asking ok() first must still keep a real failure.
  const Status handedFailure = failed.error();
  EXPECT_EQ(handedFailure.kind(), ErrorKind::Busy);
}

}  // namespace
}  // namespace platform
