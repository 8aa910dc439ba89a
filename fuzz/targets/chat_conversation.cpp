// A conversation file as the chat editions read it back from disk: its lines one by one, the
// whole file through the store (the well-formed lines, in order), an addition after any content
// (appended or taking the last line's place) and the conversation listing's first line.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "chat/storage/storage.hpp"
#include "chat/storage/textfile.hpp"
#include "config/config.hpp"
#include "fuzz_common.hpp"

using namespace zm;
namespace storage = chat::storage;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config::ROOT_PATH.store(fuzz::ScratchFolder("chatdb").string());
  storage::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  fuzz::Input in(d, n);
  const uint8_t ctl = in.Byte();
  const auto text = in.RestText();

  // The lines on their own.
  std::vector<storage::StorageMessage> parsed;
  for (const auto& line : storage::textfile::SplitLines(text)) {
    storage::StorageMessage m;
    if (storage::ParseMessageLine(line.text, m) == storage::LineFault::None) parsed.push_back(std::move(m));
  }

  // The same bytes as a file of the store.
  const std::string path = storage::GetMessageFilename(7, 1);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<long>(text.size()));
  auto got = storage::GetMessages(fuzz::Ctx(), 7, 1);
  ZM_FUZZ_CHECK(got.has_value());
  ZM_FUZZ_CHECK(got->size() == parsed.size());
  for (size_t i = 0; i < parsed.size(); i++) {
    ZM_FUZZ_CHECK((*got)[i].Message == parsed[i].Message && (*got)[i].ID == parsed[i].ID);
    ZM_FUZZ_CHECK((*got)[i].Timestamp == parsed[i].Timestamp && (*got)[i].NovkaIDX == parsed[i].NovkaIDX);
  }
  auto list = storage::ListConversations(fuzz::Ctx());
  ZM_FUZZ_CHECK(list.has_value() && list->size() <= 1);

  // An addition: the new message is the last one read back; only a received message with the
  // last line's id can take that line's place.
  const bool outgoing = ctl & 1;
  const uint32_t id = ctl >> 1;
  const std::string msg(reinterpret_cast<const char*>(d), std::min<size_t>(n, 40));
  ZM_FUZZ_CHECK(storage::AddMessage(fuzz::Ctx(), 7, id, 1, msg, outgoing, ctl % 25,
                                    storage::TimePoint{std::chrono::seconds(ctl)}));
  auto after = storage::GetMessages(fuzz::Ctx(), 7, 1);
  ZM_FUZZ_CHECK(after.has_value() && !after->empty());
  ZM_FUZZ_CHECK(after->back().Message == msg && after->back().ID == std::to_string(id));
  ZM_FUZZ_CHECK(after->back().IsOutgoing == outgoing);
  const bool replaced = after->size() == parsed.size();
  ZM_FUZZ_CHECK(replaced || after->size() == parsed.size() + 1);
  if (replaced) ZM_FUZZ_CHECK(!outgoing && !parsed.back().IsOutgoing && parsed.back().ID == std::to_string(id));
  for (size_t i = 0; i + 1 < after->size(); i++) ZM_FUZZ_CHECK((*after)[i].Message == parsed[i].Message);
  return 0;
}
