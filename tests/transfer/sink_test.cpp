// The sinks a body goes to: a memory buffer that refuses more than its cap, a device
// file that starts afresh or continues a partial file, and a digest that covers the
// whole file even when part of it came in an earlier run.
#include "updater/transfer/sink.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_device.h"
#include "updater/verify/digest.h"

namespace {

using platform::ErrorKind;
using transfer::DeviceFileSink;
using transfer::MemorySink;
using transfer::Sha256Tee;

TEST(MemorySink, HoldsUpToItsCapAndRefusesOneByteMore) {
  MemorySink atCap(10);
  ASSERT_TRUE(atCap.Begin(0).ok());
  EXPECT_TRUE(atCap.Write("12345").ok());
  EXPECT_TRUE(atCap.Write("67890").ok());
  EXPECT_EQ(atCap.bytes(), "1234567890");
  EXPECT_EQ(atCap.Write("x").kind(), ErrorKind::TooLarge);
  EXPECT_EQ(atCap.bytes(), "1234567890");  // what was refused is not held
  // A whole answer after a partial one starts again.
  ASSERT_TRUE(atCap.Begin(0).ok());
  EXPECT_EQ(atCap.bytes(), "");
}

TEST(DeviceFileSink, ContinuesAPartialFileAndStartsAgainWhenTold) {
  TempDevice device;
  device.Write("windows/temp/part", "first ");
  platform::Result<DeviceFileSink> sink = DeviceFileSink::Resuming(device.device(), u"\\windows\\temp\\part");
  ASSERT_TRUE(sink.ok()) << sink.error().Describe();
  EXPECT_EQ(sink->HeldBytes(), 6);
  EXPECT_EQ(sink->Begin(3).kind(), ErrorKind::Invalid);  // not where the held bytes end
  ASSERT_TRUE(sink->Begin(6).ok());
  ASSERT_TRUE(sink->Write("second").ok());
  ASSERT_TRUE(sink->Finish().ok());
  EXPECT_EQ(device.Read("windows/temp/part"), "first second");

  // A server that sends the whole file again: what was held goes.
  ASSERT_TRUE(sink->Begin(0).ok());
  ASSERT_TRUE(sink->Write("whole").ok());
  ASSERT_TRUE(sink->Finish().ok());
  EXPECT_EQ(device.Read("windows/temp/part"), "whole");
}

TEST(DeviceFileSink, AnEmptyBodyLeavesAnEmptyFile) {
  TempDevice device;
  DeviceFileSink sink = DeviceFileSink::Fresh(device.device(), u"\\empty");
  ASSERT_TRUE(sink.Finish().ok());
  EXPECT_EQ(device.Read("empty"), "");
}

TEST(DeviceFileSink, RefusesALinkOutOfTheDevice) {
  TempDevice device;
  TempDevice outside;
  std::filesystem::create_symlink(outside.Host("target"), device.Host("link"));
  DeviceFileSink sink = DeviceFileSink::Fresh(device.device(), u"\\link");
  EXPECT_FALSE(sink.Begin(0).ok());
  EXPECT_FALSE(outside.Exists("target"));
}

// A file large enough to be appended in several blocks.
std::string Body(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 31 % 251);
  return body;
}

TEST(Sha256Tee, CoversBytesHeldFromAnEarlierRun) {
  TempDevice device;
  const std::string whole = Body(700'000);
  const size_t held = 300'001;
  device.Write("part", whole.substr(0, held));
  platform::Result<DeviceFileSink> file = DeviceFileSink::Resuming(device.device(), u"\\part");
  ASSERT_TRUE(file.ok());
  Sha256Tee tee(*file);
  ASSERT_TRUE(tee.Begin(static_cast<std::int64_t>(held)).ok());
  ASSERT_TRUE(tee.Write(std::string_view(whole).substr(held, 100'000)).ok());
  ASSERT_TRUE(tee.Write(std::string_view(whole).substr(held + 100'000)).ok());
  ASSERT_TRUE(tee.Finish().ok());
  ASSERT_TRUE(tee.digest().has_value());
  EXPECT_EQ(*tee.digest(), verify::Sha256Hex(whole));
  EXPECT_EQ(device.Read("part"), whole);
}

TEST(Sha256Tee, ARestartedBodyIsDigestedFromItsNewStart) {
  MemorySink memory(1 << 20);
  Sha256Tee tee(memory);
  ASSERT_TRUE(tee.Begin(0).ok());
  ASSERT_TRUE(tee.Write("old version, cut off").ok());
  // A retry in the same run continues: nothing is read again.
  ASSERT_TRUE(tee.Begin(memory.HeldBytes()).ok());
  ASSERT_TRUE(tee.Begin(0).ok());  // then the file changed on the server
  ASSERT_TRUE(tee.Write("new").ok());
  ASSERT_TRUE(tee.Finish().ok());
  EXPECT_EQ(*tee.digest(), verify::Sha256Hex("new"));
}

}  // namespace
