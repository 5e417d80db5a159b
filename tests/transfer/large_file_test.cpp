// A file past 2 GiB, from a loopback server that makes it as it sends it, into a
// device folder.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "tests/engine/engine_fixture.h"

namespace {

using LargeFile = EngineTest;

char ByteAt(const std::filesystem::path& file, std::int64_t offset) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(offset);
  char byte = 0;
  in.get(byte);
  return byte;
}

TEST_F(LargeFile, AFileJustOverTwoGiBArrivesWhole) {
  constexpr std::int64_t kTwoGiB = std::int64_t{1} << 31;
  constexpr std::int64_t kSize = kTwoGiB + 1234567;
  ServeAs("Viewer", "big.bin", TestHttpServer::Generated(kSize));
  const platform::Result<std::int64_t> size = doc->QueryFileSize(doc->m_strServer, u"/auto_update/Viewer/", u"big.bin");
  ASSERT_TRUE(size.ok()) << size.error().Describe();
  EXPECT_EQ(*size, kSize);
  const platform::Status fetched = doc->FetchFile(doc->m_strServer, u"/auto_update/Viewer/", u"big.bin", u"\\windows\\temp\\");
  ASSERT_TRUE(fetched.ok()) << fetched.error().Describe();
  EXPECT_EQ(doc->m_http.BytesRead(), kSize);
  const std::filesystem::path file = t.Host("Windows/Temp/big.bin");
  EXPECT_EQ(std::filesystem::file_size(file), static_cast<std::uintmax_t>(kSize));
  // The bytes on either side of 2 GiB and the last are where the server put them.
  for (const std::int64_t offset : {std::int64_t{0}, kTwoGiB - 1, kTwoGiB, kSize - 1})
    EXPECT_EQ(ByteAt(file, offset), TestHttpServer::GeneratedByte(offset)) << offset;
}

}  // namespace
