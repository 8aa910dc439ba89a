// Export pays an amount out of a wallet into one file in a folder the user chose: a multi-coin
// binary coin file, a zip archive of one-coin files, or a PNG image carrying the multi-coin file
// in a "zRVk" chunk (the user's template, or a drawn picture of the value). The coins go to Sent,
// a copy of the file to the wallet's Export folder, and one "Export" transaction to its log.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "logger/logger.hpp"
#include "perror/perror.hpp"
#include "tasks/tasks.hpp"
#include "wallets/wallets.hpp"
#include "worker/worker.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::exporter {

using zelmark::Bytes;
using zelmark::Zelmark;

inline constexpr const char* TYPE_BIN = "bin";
inline constexpr const char* TYPE_ZIP = "zip";
inline constexpr const char* TYPE_PNG = "png";
// The most coins one multi-coin file holds.
inline constexpr size_t MAX_EXPORT_COINS = 65534;

// A TrueType font parsed from bytes.
class Font;
using FontPtr = std::shared_ptr<const Font>;
// Reads and parses a font file.
Result<FontPtr> LoadFont(const std::string& path);

struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 255;
  bool operator==(const Color&) const = default;
};
// "#" and three hex numbers of up to two digits each; text after them is ignored.
Result<Color> ParseHexColor(std::string_view text);

// n in decimal with "," between groups of three digits.
std::string NumberFormat(int64_t n);
// The amount text drawn on an image: whole coins with six decimals, grouped ("1,234.500000").
std::string AmountText(uint64_t amount);
// The exported file's name: "12.50000000.Zelmark.<tag>.<type>".
std::string ExportFileName(uint64_t amount, const std::string& tag, const std::string& type);

// Entries (name, bytes) as a zip archive, each compressed with deflate.
Result<Bytes> MakeZip(const std::vector<std::pair<std::string, Bytes>>& entries);
// One entry per coin, named by its export name with the tag "zipped", holding its one-coin file.
Result<Bytes> GetZip(const Context& ctx, std::span<const Zelmark> coins);
// The multi-coin binary file of the coins, in order.
Result<Bytes> MultiCoinFile(const Context& ctx, std::span<const Zelmark> coins);

// The points of an export at which a test can stop it.
enum class ExportStep {
  FileWritten,  // the file written under a temporary name beside its final one; no coin moved yet
  CoinsInSent,  // the coins in Sent; the file not yet under its final name
  Placed,       // the file under its final name; the copy and the transaction not yet written
};

// The data root's file naming the last export folder.
inline constexpr const char* EXPORT_FOLDER_FILE = ".exportfolder";

class Exporter {
 public:
  worker::Worker Worker;
  FontPtr font;   // bold
  FontPtr rfont;  // regular
  tasks::ProgressChan progressChannel;

  // Picks the coins of amount (making change when needed) and exports them.
  Result<Bytes> Export(const Context& ctx, wallets::Wallet& wallet, uint64_t amount, const std::string& tag,
                       const std::string& folder, const std::string& type);
  // Everything after the picking; answers the bytes written.
  Result<Bytes> ExportCommon(const Context& ctx, wallets::Wallet& wallet, std::vector<Zelmark>& coins,
                             const std::string& tag, const std::string& folder, const std::string& type);

  // The drawn coin picture of the amount text with data embedded.
  Result<Bytes> DrawData(const Context& ctx, const std::string& amountText, const std::string& second,
                         std::span<const uint8_t> data) const;

  // Draws one line of text onto the canvas; a failure is only logged.
  void DrawText(const Context& ctx, struct _cairo* canvas, int x, int y, Color colour, int size,
                const std::string& text, bool vertical, bool bold) const;

  // After a successful export: the file's path, and the failure that came after the coins had
  // left (the transaction log could not be written), empty when there was none.
  std::string FilePath;
  std::string Warning;

  // Test seam: called at each step (a crash test kills the process there).
  std::function<void(ExportStep)> atStep;

 private:
  void Stop(ExportStep s) const {
    if (atStep) atStep(s);
  }
  void WriteExportFolder(const Context& ctx, const std::string& folder) const;
  Result<> moveToSent(const Context& ctx, wallets::Wallet& wallet, std::vector<Zelmark>& coins);
  Result<> moveBack(const Context& ctx, wallets::Wallet& wallet, std::vector<Zelmark>& coins);
  std::vector<std::string> origin_;  // the folder each coin left for Sent
  bool keepStaged_ = false;          // a coin stuck in Sent: the staged file stays for settling
};

// Settles the payout files that an export into folder left under their temporary names (a kill
// between writing the file and naming it): a temporary whose coins all lie in Bank or Fracked of
// one of the wallets is removed (no coin had left); one whose coins have left is put under its
// final name, after the coins still in Bank or Fracked are moved to Sent too. With any false,
// a temporary whose coins are in none of the wallets is left alone; with it true, it is named
// (nothing else holds its coins). The temporaries of exports running now are never touched.
// Answers how many temporaries were settled.
size_t SettleFolder(const Context& ctx, const std::string& folder, std::span<wallets::Wallet> wallets, bool any);

// The start-up's settling: the folder named in .exportfolder, against every wallet.
void SettleExportFolder(const Context& ctx);

// While alive, the payout file at path is being written by this process: settling skips it.
class LivePayout {
 public:
  explicit LivePayout(std::string path);
  ~LivePayout();
  LivePayout(const LivePayout&) = delete;
  LivePayout& operator=(const LivePayout&) = delete;

 private:
  std::string path_;
};

// Reads the two fonts from Templates (bold first).
Result<Exporter> New(tasks::ProgressChan progress);

}  // namespace zm::exporter
