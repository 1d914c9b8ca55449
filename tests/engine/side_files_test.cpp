/*
 * Tests the piece bitfield byte format and SideFiles, which stores a bitfield and a metainfo file
 * per info hash. It checks that a bitfield is read back only for a piece count with the same byte
 * length, that an empty metainfo file reads as absent, and that remove deletes both files.
 */
#include "engine/side_files.hpp"

#include <gtest/gtest.h>

#include "test_support/sandbox.hpp"

namespace quillbrook::engine {
namespace {

// Bits are packed most significant first. Pieces 0 and 7 make 0x81, and piece 9 is the second bit
// of the next byte, giving 0x40. The six unused bits stay zero.
TEST(Bitfield, MostSignificantBitFirst) {
  const std::vector<bool> pieces = {true,  false, false, false, false,
                                    false, false, true,  false, true};
  const std::string bytes = encode_bitfield(pieces);
  ASSERT_EQ(bytes.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x81);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x40);
  EXPECT_EQ(decode_bitfield(bytes, pieces.size()), pieces);
  EXPECT_EQ(encode_bitfield({}), "");
}

class SideFilesTest : public testing::Sandbox {};

// A bitfield of 17 pieces fills 3 bytes. A count of 24 also needs 3 bytes, so it is accepted,
// while 16 needs 2 bytes and 25 needs 4, so both are refused.
TEST_F(SideFilesTest, ABitfieldOfAnotherLengthIsNotRead) {
  const SideFiles files(dir());
  const std::string hash(40, 'a');
  ASSERT_TRUE(files.write_bitfield(hash, std::vector<bool>(17, true)));
  EXPECT_TRUE(files.read_bitfield(hash, 17).has_value());
  EXPECT_TRUE(files.read_bitfield(hash, 24).has_value());  // three bytes either way
  EXPECT_FALSE(files.read_bitfield(hash, 16).has_value());
  EXPECT_FALSE(files.read_bitfield(hash, 25).has_value());
  ASSERT_TRUE(files.write_metainfo(hash, "d4:infodee"));
  EXPECT_EQ(files.read_metainfo(hash), "d4:infodee");
  testing::write_file(files.metainfo_path(hash), "");
  EXPECT_EQ(files.read_metainfo(hash), std::nullopt);  // an empty file holds no metainfo
  // remove deletes both the metainfo file and the bitfield file for the hash.
  files.remove(hash);
  EXPECT_FALSE(std::filesystem::exists(files.metainfo_path(hash)));
  EXPECT_FALSE(std::filesystem::exists(files.bitfield_path(hash)));
}

}  // namespace
}  // namespace quillbrook::engine
