// The export's names, texts and colours, the multi-coin file, and the drawn coin image.
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <fstream>

#include "backup/backup.hpp"
#include "config/config.hpp"
#include "exporter/exporter.hpp"
#include "utils/clock.hpp"

namespace zm::exporter {
namespace {

namespace fs = std::filesystem;

TEST(ExportNames, AmountsNamesAndDrawnTexts) {
  // Amounts count units of 0.00000001. The file name keeps all eight decimals without separators,
  // while the drawn text is rounded to six and grouped: 99999999 is named 0.99999999 but drawn as
  // 1.000000.
  struct Case {
    uint64_t amount;
    std::string tag, type, name, drawn;
  };
  const Case cases[] = {
      {1, "gift", "bin", "0.00000001.Zelmark.gift.bin", "0.000000"},
      {123450000000, "a-b-c", "png", "1234.50000000.Zelmark.a-b-c.png", "1,234.500000"},
      {1250000000, "", "zip", "12.50000000.Zelmark..zip", "12.500000"},
      {99999999, "x", "bin", "0.99999999.Zelmark.x.bin", "1.000000"},
      {100000000000000, "x", "bin", "1000000.00000000.Zelmark.x.bin", "1,000,000.000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExportFileName(c.amount, c.tag, c.type), c.name);
    EXPECT_EQ(AmountText(c.amount), c.drawn) << c.amount;
  }
  // The sign must not count as a digit when grouping, or -123456 would come out as "-,123,456".
  EXPECT_EQ(NumberFormat(-1234), "-1,234");
  EXPECT_EQ(NumberFormat(123), "123");
  EXPECT_EQ(NumberFormat(-123456), "-123,456");
  EXPECT_EQ(NumberFormat(1000), "1,000");
}

TEST(ExportNames, HexColours) {
  EXPECT_EQ(*ParseHexColor("#7FA8FF"), (Color{127, 168, 255, 255}));
  // The last two digits are accepted but not used: AA would be 170, yet the colour stays opaque at
  // 255.
  EXPECT_EQ(*ParseHexColor("#7FA8FFAA"), (Color{127, 168, 255, 255}));
  EXPECT_EQ(*ParseHexColor("#7fa8ff"), (Color{127, 168, 255, 255}));
  // Up to two digits a number: "#FFF" reads FF, F and nothing: an error.
  EXPECT_FALSE(ParseHexColor("#FFF"));
  EXPECT_FALSE(ParseHexColor("#FF"));
  EXPECT_FALSE(ParseHexColor("7FA8FF"));
  EXPECT_FALSE(ParseHexColor(""));
}

TEST(ExportNames, BackupArchiveName) {
  std::tm tm{};
  // Years count from 1900 and months from 0, so 124 and 10 mean November 2024.
  tm.tm_year = 124;
  tm.tm_mon = 10;
  tm.tm_mday = 19;
  tm.tm_hour = 14;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  // With -1, mktime works out daylight saving itself. It reads the fields as local time, so the
  // expected name holds in whatever zone the test runs.
  tm.tm_isdst = -1;
  const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  utils::SetWallClockForTesting([t] { return t; });
  // The amount appears in raw units, and an empty tag is replaced by "ZM".
  EXPECT_EQ(backup::ArchiveName(500000000, "Default", ""), "500000000.Default.Backup.ZM.2024-11-19-14-05-09.zip");
  EXPECT_EQ(backup::ArchiveName(0, "Default", "mine"), "0.Default.Backup.mine.2024-11-19-14-05-09.zip");
  // A NUL would cut the file name short.
  EXPECT_EQ(backup::ArchiveName(0, "Default", std::string("a\0b", 3)), "0.Default.Backup.a-b.2024-11-19-14-05-09.zip");
  // The replaced clock is shared by the process and would stay frozen for later tests.
  utils::SetWallClockForTesting(nullptr);
}

TEST(MultiCoin, CountInBytesSixAndSeven) {
  std::vector<zelmark::Zelmark> coins;
  for (uint32_t i = 0; i < MAX_EXPORT_COINS; i++) coins.push_back(zelmark::NewFromData(6, 0, i + 1, ""));
  auto f = MultiCoinFile({}, coins);
  ASSERT_TRUE(f) << f.error().Message;
  // A header of 32 bytes, then 407 for each coin.
  EXPECT_EQ(f->size(), 32 + 407 * size_t{MAX_EXPORT_COINS});
  // The count is stored high byte first: 0xFF * 256 + 0xFE = 65534. A full-size file is needed to
  // show that both bytes are written.
  EXPECT_EQ((*f)[6], 0xFF);
  EXPECT_EQ((*f)[7], 0xFE);
}

// Drawing reads its templates below the global ROOT_PATH, so each test points that at a temporary
// folder and puts the old value back afterwards. The process id keeps parallel runs apart.
class Drawn : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zm-draw-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "Templates");
    // The templates are copied because a test below overwrites one of them.
    for (const auto& e : fs::directory_iterator(fs::path(ZM_BINARY_DIR) / "backassets"))
      fs::copy_file(e.path(), root_ / "Templates" / e.path().filename());
    saved_ = config::ROOT_PATH.load();
    config::ROOT_PATH.store(root_.string());
  }
  void TearDown() override {
    config::ROOT_PATH.store(saved_);
    fs::remove_all(root_);
  }
  fs::path root_;
  std::string saved_;
};

TEST_F(Drawn, PictureKeepsTheTemplateSizeAndCarriesTheData) {
  auto ex = New(nullptr);
  ASSERT_TRUE(ex) << ex.error().Message;
  const Bytes data = {1, 2, 3, 4, 5};
  auto png = ex->DrawData({}, AmountText(123450000000), "", data);
  ASSERT_TRUE(png) << png.error().Message;
  ASSERT_GT(png->size(), 60u);
  // The signature takes 8 bytes and the IHDR chunk 25, so the next chunk starts at 33. Its length
  // fills 4 bytes, which puts the type at 37 and the data at 41.
  EXPECT_EQ(std::string(png->begin() + 37, png->begin() + 41), "zRVk");
  EXPECT_EQ(Bytes(png->begin() + 41, png->begin() + 46), data);

  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, png->data(), png->size())) << img.message;
  EXPECT_EQ(img.width, 400u);
  EXPECT_EQ(img.height, 680u);
  // The format must be set before the buffer is sized, since PNG_IMAGE_SIZE depends on it: 400 *
  // 680 * 4 = 1088000 bytes for RGBA.
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr));
  auto at = [&](int x, int y) {
    // Rows follow each other without padding, 4 bytes a pixel: (5, 20) starts at (20 * 400 + 5) *
    // 4 = 32020.
    const uint8_t* p = &px[(size_t(y) * 400 + x) * 4];
    return Color{p[0], p[1], p[2], p[3]};
  };
  // The template is transparent in its corners: the background colour shows there.
  EXPECT_EQ(at(0, 0), (Color{0x02, 0x20, 0x3D, 255}));
  // Brand-coloured text: "ZM" (line 5, vertical at 5,20) and "Zelmark" (line 11 at 205,20).
  const Color brand = *ParseHexColor(config::BRAND_COLOR.load());
  // One pixel of exactly the brand colour is enough, so the test does not depend on the shapes of
  // the letters. The right and lower edges are excluded.
  auto brandIn = [&](int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; y++)
      for (int x = x0; x < x1; x++)
        if (at(x, y) == brand) return true;
    return false;
  };
  EXPECT_TRUE(brandIn(5, 20, 45, 80));
  EXPECT_TRUE(brandIn(205, 20, 399, 60));
}

TEST_F(Drawn, JpegTemplateIsDrawnThenRefused) {
  // The name still ends in .png, but the first bytes are those of a JPEG: the type must be told
  // from the content. New accepts the file, and the refusal comes from DrawData.
  std::ofstream(root_ / "Templates" / "bgImg.png", std::ios::binary | std::ios::trunc) << "\xFF\xD8\xFF\xE0 not really";
  auto ex = New(nullptr);
  ASSERT_TRUE(ex);
  auto png = ex->DrawData({}, "1.000000", "", Bytes{1});
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().Code, 4147);
  EXPECT_EQ(png.error().Message, "Template file type jpeg is not supported");
  // The brand colour is checked before the format.
  const auto saved = config::BRAND_COLOR.load();
  // Without its "#" the colour does not parse. The template is still the JPEG, so 4103 in place of
  // 4147 proves which check runs first.
  config::BRAND_COLOR.store("7FA8FF");
  png = ex->DrawData({}, "1.000000", "", Bytes{1});
  // Restored before the assertions, because a failed ASSERT leaves the test at once and would keep
  // the bad colour for the tests after it.
  config::BRAND_COLOR.store(saved);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().Code, 4103);
}

}  // namespace
}  // namespace zm::exporter
