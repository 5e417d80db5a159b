/*
 * Checks the record that keeps until when a server asked to be left alone: a version line, the
 * server's address and a UTC end time. A sound wait must survive writing and reading unchanged.
 * Damaged text must be refused as Malformed with a message that tells the cause, and a wait that
 * could not be read back must be refused as Invalid before it is written.
 */
#include "updater/formats/server_wait.h"

#include <gtest/gtest.h>

namespace {

using formats::ParseServerWait;
using formats::ServerWait;

constexpr std::int64_t kUntil = 1700000000;  // 2023-11-14T22:13:20Z

TEST(ServerWaitRecord, IsReadAsWritten) {
  const ServerWait wait{"http://updates.example.com:8080", kUntil};
  const platform::Result<std::string> text = formats::FormatServerWait(wait);
  ASSERT_TRUE(text.ok()) << text.error().Describe();
  EXPECT_EQ(*text, "updater-server-wait 1\nserver http://updates.example.com:8080\nuntil 2023-11-14T22:13:20Z\n");
  const platform::Result<ServerWait> read = ParseServerWait(*text);
  ASSERT_TRUE(read.ok()) << read.error().Describe();
  EXPECT_EQ(*read, wait);
}

TEST(ServerWaitRecord, ADamagedRecordSaysWhatIsWrong) {
  // Faults in the record's form, such as a wrong first line, a cut end, or a repeated or unknown
  // field, share the general message; a missing server or end and an unreadable time have their
  // own.
  const struct {
    const char* name;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"empty", "", "kept server wait"},
      {"another format", "updater-partial 1\nserver http://s\nuntil 2023-11-14T22:13:20Z\n", "kept server wait"},
      {"a later version", "updater-server-wait 2\nserver http://s\nuntil 2023-11-14T22:13:20Z\n", "kept server wait"},
      {"no server", "updater-server-wait 1\nuntil 2023-11-14T22:13:20Z\n", "no server"},
      {"no end", "updater-server-wait 1\nserver http://s\n", "no end of the wait"},
      {"an end that is no time", "updater-server-wait 1\nserver http://s\nuntil soon\n", "not a UTC time"},
      {"an end in seconds", "updater-server-wait 1\nserver http://s\nuntil 1700000000\n", "not a UTC time"},
      {"cut short", "updater-server-wait 1\nserver http://s\nuntil 2023-11-14T22:1", "kept server wait"},
      {"a field twice",
       "updater-server-wait 1\nserver http://s\nuntil 2023-11-14T22:13:20Z\nuntil 2023-11-14T22:13:20Z\n",
       "kept server wait"},
      {"an unknown field", "updater-server-wait 1\nserver http://s\nuntil 2023-11-14T22:13:20Z\nfor ever\n",
       "kept server wait"},
      {"a control character", "updater-server-wait 1\nserver http://s\x01\nuntil 2023-11-14T22:13:20Z\n",
       "kept server wait"},
  };
  for (const auto& c : cases) {
    const platform::Result<ServerWait> read = ParseServerWait(c.bytes);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.kind(), platform::ErrorKind::Malformed) << c.name;
    EXPECT_NE(read.error().message().find(c.says), std::string::npos) << c.name << ": " << read.error().message();
  }
}

TEST(ServerWaitRecord, OnlyWhatReadsBackIsWritten) {
  // The newline in the second server would add a line of its own to the record, giving it a second
  // end. The last time lies some 32 million years before 1970, which a four-digit year cannot
  // express.
  for (const ServerWait& wait : {ServerWait{"", kUntil}, ServerWait{"http://s\nuntil 0", kUntil},
                                 ServerWait{"http://s", -1'000'000'000'000'000}})
    EXPECT_EQ(formats::FormatServerWait(wait).kind(), platform::ErrorKind::Invalid) << wait.server;
}

}  // namespace
