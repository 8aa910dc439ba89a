/*
 * Feeds PNG and zip carriers, built in memory, to MainUnpacker and checks the coins or the error
 * that comes back. The fixture holds a binary file with serial numbers 501 and 502 and a JSON
 * stack with 77, and the tests wrap these in chunks or archive entries. The serial numbers in a
 * result thus show which payload was read and in what order. Failures are told apart by code and
 * mostly by exact text, so rewording an error breaks these tests. The last test damages inputs of
 * each kind and expects no particular answer, just a return without a crash.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "fixtures.hpp"
#include "unpacker/unpacker.hpp"

namespace zm::unpacker {
namespace {

using namespace testing;

class Carriers : public ::testing::Test {
 protected:
  void SetUp() override { config::COIN_ID.store(kCoinID); }
  Result<Coins> Main(const Bytes& b, Limits l = {}) { return MainUnpacker::New(l).Unpack({}, b); }

  // Members are initialised in the order of their declaration, so the two coins must stay above
  // file_, which is built from them. All of this happens before SetUp runs.
  const zelmark::Zelmark a_ = Coin(0, 501), b_ = Coin(1, 502);
  const Bytes file_ = Format9({a_, b_});
  const Bytes stack_ = ToBytes(Stack({JsonCoin("77")}));
};

std::vector<uint32_t> Sns(const Coins& cs) {
  std::vector<uint32_t> out;
  for (const auto& c : cs) out.push_back(c.Sn);
  return out;
}

// ---- PNG ----

TEST_F(Carriers, PngCarrierIsFoundAfterOtherChunks) {
  // The carrier is the chunk of type zRVk. In the row with two of them the answer is 77 alone: the
  // second, with 501 and 502, is not added.
  struct Case {
    const char* name;
    Bytes png;
    std::vector<uint32_t> want;
  } cases[] = {
      {"binary after zero-length chunks",
       Png({{"tEXt", {}}, {"abCd", {}}, {"IDAT", Bytes(10, 1)}, {"zRVk", file_}, {"IEND", {}}}),
       {501, 502}},
      {"JSON stack", Png({{"zRVk", stack_}, {"IEND", {}}}), {77}},
      {"first chunk counts", Png({{"zRVk", stack_}, {"zRVk", file_}}), {77}},
      {"legacy file", Png({{"zRVk", Legacy({{9, 0}})}}), {9}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = Main(tc.png);
    // A fatal assertion, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << got.error().Message;
    EXPECT_EQ(Sns(*got), tc.want);
  }
}

TEST_F(Carriers, PngFailures) {
  // The cut removes the CRC and the tail of the carrier's data, while its length field still
  // states the full size.
  Bytes cut = Png({{"IDAT", Bytes(3, 1)}, {"zRVk", file_}});
  cut.resize(cut.size() - 100);
  Bytes badIhdr = Png({{"zRVk", file_}});
  // Signature, length and type take 16 bytes, so byte 20 lies inside the IHDR data and its CRC no
  // longer fits. The input then counts as no PNG at all, hence 4123 and not one of the PNG errors.
  badIhdr[20] ^= 1;
  // The codes separate the stages: 4125 for no usable carrier chunk, 4126 for a carrier with a
  // wrong CRC, 4121 for a carrier whose content is refused.
  struct Case {
    const char* name;
    Bytes png;
    int code;
    std::string text;
  } cases[] = {
      {"no carrier chunk", Png({{"IDAT", Bytes(3, 1)}, {"IEND", {}}}), 4125, "Coin not found in the PNG file"},
      {"IHDR only", Png({}), 4125, "Coin not found in the PNG file"},
      {"damaged CRC", Png({{"zRVk", file_, true}}), 4126, "Invalid PNG signature"},
      {"cut in the chunk", cut, 4125, "Coin not found in the PNG file"},
      {"length 0xFFFFFFFF", Png({{"zRVk", file_, false, 0xFFFFFFFF}}), 4125, "Coin not found in the PNG file"},
      {"length 0xFFFFFFFF before", Png({{"tEXt", {}, false, 0xFFFFFFFF}, {"zRVk", file_}}), 4125,
       "Coin not found in the PNG file"},
      {"stray bytes after the last chunk", [] {
         Bytes p = Png({{"IEND", {}}});
         // Three bytes are too few even for a length field, so the walk over the chunks has to end
         // here without reading on.
         p.insert(p.end(), {0, 0, 0});
         return p;
       }(), 4125, "Coin not found in the PNG file"},
      {"carrier of neither kind", Png({{"zRVk", ToBytes("hello world, this is no coin at all, not even close")}}), 4121,
       "Invalid stack in the PNG file. Invalid coin type"},
      {"empty carrier", Png({{"zRVk", {}}}), 4121, "Invalid stack in the PNG file. Wrong size of the body/header"},
      {"bad IHDR", badIhdr, 4123, "Failed to find the Unpacker to decode this data"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = Main(tc.png);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Code, tc.code);
    EXPECT_EQ(got.error().Message, tc.text);
  }
}

// ---- zip ----

TEST_F(Carriers, ZipEntriesInOrderFoldersSkipped) {
  const Bytes z = Zip({{"one.bin", file_}, {"sub/", {}, false, true}, {"two.stack", stack_}, {"three.png", Png({{"zRVk", Legacy({{9, 0}})}})}});
  auto got = Main(z);
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  // The folder adds nothing, and the PNG inside the archive is itself unpacked, which yields the 9
  // at the end.
  EXPECT_EQ(Sns(*got), (std::vector<uint32_t>{501, 502, 77, 9}));
  EXPECT_EQ((*got)[0].Ans, a_.Ans);

  // An archive with nothing but a folder is a success with no coins, not an error.
  auto none = Main(Zip({{"d/", {}, false, true}}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(Carriers, BrokenEntryGivesItsOwnError) {
  // The second entry is stored: one changed byte of its data fails its CRC.
  Bytes z = Zip({{"good.bin", file_}, {"bad\n../x.stack", stack_, true}, {"later.bin", file_}});
  // The text can be searched for only because the entry is stored; deflated data would not hold it
  // in plain form.
  const std::string needle = "\"sn\":77";  // unique to the stored stack
  auto it = std::search(z.begin(), z.end(), needle.begin(), needle.end());
  // Offset 5 skips the five characters before the number, so 77 becomes 87 and the length stays
  // the same.
  ASSERT_NE(it, z.end());
  *(it + 5) = '8';
  auto got = Main(z);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Code, 4159);
  // The line break in the entry name is shown as a question mark, which keeps the message on one
  // line; the rest of the name is unchanged. The good entries around it do not turn the failure
  // into a partial result.
  EXPECT_EQ(got.error().Message, "Failed to read file bad?../x.stack in the archive: CRC error");
}

TEST_F(Carriers, EntryThatNoReaderTakesEndsTheArchive) {
  // A nested zip is refused although a nested PNG is read. In the first two rows a good entry
  // comes first, and its coins are not returned either.
  struct Case {
    const char* name;
    Bytes zip;
    int code;
  } cases[] = {
      {"zip inside a zip", Zip({{"a.bin", file_}, {"inner.zip", Zip({{"x.bin", file_}})}}), 4123},
      {"empty entry", Zip({{"a.bin", file_}, {"empty", {}}}), 4123},
      {"bad stack entry", Zip({{"s", ToBytes(Stack({JsonCoin("0")}))}}), 4121},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = Main(tc.zip);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Code, tc.code);
  }
}

TEST_F(Carriers, GzipAndBrokenArchivesDoNotOpen) {
  // A zip keeps its directory at the end, so the first half of the bytes has lost it.
  Bytes truncated = Zip({{"a.bin", file_}});
  truncated.resize(truncated.size() / 2);
  // All three get the archive error 4159 instead of 4123, so they are taken for archives that then
  // fail to open.
  for (const Bytes& data : {Gzip(std::string(stack_.begin(), stack_.end())), truncated, ToBytes(std::string_view("PK\x03\x04", 4))}) {
    auto got = Main(data);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Code, 4159);
    EXPECT_EQ(got.error().Message, "Failed to unzip data");
  }
}

TEST_F(Carriers, ArchiveCaps) {
  // 8 MiB of zeros deflate to a few KiB; the cap stops the read.
  Limits l;
  // 1 << 20 is 1048576, the number expected in the message below; the entry unpacks to eight times
  // that.
  l.MaxDecompressedBytes = 1 << 20;
  auto bomb = Main(Zip({{"zeros", Bytes(8 << 20, 0)}}), l);
  ASSERT_FALSE(bomb.has_value());
  EXPECT_EQ(bomb.error().Code, 4159);
  EXPECT_EQ(bomb.error().Message, "Failed to read file zeros in the archive: the data is larger than 1048576 bytes");

  // The byte cap holds for all entries together.
  l.MaxDecompressedBytes = file_.size() * 2 - 1;
  // Each file fits by itself; the two together are one byte over the cap.
  auto two = Main(Zip({{"a", file_}, {"b", file_}}), l);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().Code, 4159);

  // The coin cap holds for all entries together.
  Limits c;
  // Each file holds two coins, four in all: a cap of 3 fails and a cap of 4 passes, so the cap
  // itself is still allowed.
  c.MaxCoins = 3;
  auto many = Main(Zip({{"a", file_}, {"b", file_}}), c);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().Code, 4139);
  c.MaxCoins = 4;
  EXPECT_TRUE(Main(Zip({{"a", file_}, {"b", file_}}), c).has_value());
}

// ---- hostile bytes ----

// Every prefix and many random changes of each kind of input: the readers answer with coins or an
// error, never read outside the bytes (run under the sanitizers).
TEST_F(Carriers, DamagedInputsNeverCrash) {
  const Bytes seeds[] = {
      file_, Format9({a_}, true), Legacy({{3, 1}, {4, 2}}), stack_, Png({{"tEXt", {}}, {"zRVk", file_}}),
      Png({{"zRVk", stack_}}), Zip({{"a", file_}, {"b", stack_, true}}),
  };
  // A fixed seed repeats the same edits on each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  const auto unpacker = MainUnpacker::New();
  for (const auto& seed : seeds) {
    // n includes 0 and may reach the full size. Seeds above 2000 bytes are cut at every seventh
    // length.
    for (size_t n = 0; n <= seed.size(); n += (seed.size() > 2000 ? 7 : 1)) {
      (void)unpacker.Unpack({}, Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n)));
    }
    for (int round = 0; round < 300; ++round) {
      Bytes m = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        const size_t at = rng() % m.size();
        switch (rng() % 3) {
          case 0: m[at] = static_cast<uint8_t>(rng()); break;
          case 1: m[at] = 0xFF; break;
          default: m.erase(m.begin() + static_cast<std::ptrdiff_t>(at)); break;
        }
        // With no bytes left, the next rng() % m.size() would divide by zero.
        if (m.empty()) break;
      }
      auto got = unpacker.Unpack({}, m);
      if (got) {
        // A damaged input may still parse; what it yields must keep to the limit of 25 numbers per
        // coin.
        for (const auto& c : *got) EXPECT_LE(c.Ans.size(), 25u);
      }
    }
  }
}

}  // namespace
}  // namespace zm::unpacker
