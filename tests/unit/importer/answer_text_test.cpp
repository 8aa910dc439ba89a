// The import's answer written as text coin by coin, and a task result kept as text: the same bytes
// as the JSON tree's, through the task record and the tasks route.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/response.hpp"
#include "api/task_endpoint.hpp"
#include "importer/answer.hpp"
#include "tasks/jsontext.hpp"
#include "tasks/parent.hpp"
#include "tasks/tasks.hpp"

namespace zm::importer {
namespace {

using api::EnvelopeText;
using api::Reply;
using api::Request;
using api::TaskReq;
using tasks::Dump;
using tasks::Parent;

// The amounts are not meant to add up. They vary the number formatting: whole values, short
// fractions, the tiny 1e-8 and the larger 12345678.9.
ImportResult Sample(std::optional<std::vector<novka::CoinOutput>> coins, std::vector<std::string> notFiled) {
  ImportResult r;
  r.Total = 3.5;
  r.Authentic = 2;
  r.Fracked = 1.25;
  r.Limbo = 0.25;
  r.Counterfeit = 0;
  r.Unknown = 1e-8;
  r.WrongType = 0;
  r.AlreadyExists = 12345678.9;
  r.Coins = std::move(coins);
  r.NotFiled = std::move(notFiled);
  return r;
}

TEST(ImportAnswerText, SameBytesAsTheTree) {
  // 4294967295 is the largest 32-bit serial number, so a writer that went through a signed int
  // would show here.
  const std::vector<novka::CoinOutput> two = {{7, 1, std::string(25, 'p'), "Authentic"},
                                              {4294967295u, 255, "ppppfpppppppppppppppppppe", "Fracked"}};
  struct Case {
    const char* name;
    ImportResponse r;
  };
  // An absent coin list and an empty one are separate cases because the tree tells them apart, the
  // first being null and the second an empty list. The last case puts quotes, a backslash, markup
  // characters and a byte that is not valid UTF-8 through the escaping.
  std::vector<Case> cases = {
      {"nothing", ImportResponse{}},
      {"no coins (null)", ImportResponse{Sample(std::nullopt, {}), "00ff"}},
      {"empty coin list", ImportResponse{Sample(std::vector<novka::CoinOutput>{}, {}), "abc"}},
      {"coins", ImportResponse{Sample(two, {}), std::string(32, 'a')}},
      {"coins and not filed", ImportResponse{Sample(two, {"1:7 (Suspect): no space", "1:8 <x> & y"}), "r"}},
      {"texts to escape", ImportResponse{Sample(std::vector<novka::CoinOutput>{{1, 1, "<p>&\"\\", "\xff bad utf-8"}}, {}),
                                         "<&>"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ImportResponseText(c.r), Dump(Json(c.r))) << c.name;
    // The "nothing" case carries no results, so they may only be dereferenced after this test.
    if (c.r.PownResults) {
      EXPECT_EQ(ImportResultText(*c.r.PownResults), Dump(Json(*c.r.PownResults))) << c.name;
    }
  }
}

// The rows cover each grade word with a uniform or mixed pown, then values that break the usual
// shape: a pown that is not 25 letters, an unlisted grade, and empty texts. These must come back
// unchanged as well.
TEST(ImportAnswerText, PackedResultsGiveBackWhatTheyWereGiven) {
  const std::vector<novka::CoinOutput> given = {
      {1, 1, std::string(25, 'p'), "Authentic"},
      {2, 0, "pppppppppppppfffffffffffe", "Fracked"},
      {3, 7, std::string(25, 'f'), "Counterfeit"},
      {4, 2, std::string(25, 'n'), "Limbo"},
      {5, 3, std::string(25, 'u'), "Unknown"},
      {6, 4, std::string(25, '?'), "?"},
      {7, 5, "short", "Authentic"},           // not 25 letters
      {8, 6, std::string(25, 'p'), "Other"},  // not a grade word
      {9, 255, "", ""},
  };
  CoinResults packed;
  packed.Reserve(given.size());
  // The loop takes each coin by value, so moving it into the packed list leaves given whole for
  // the comparison below.
  for (auto c : given) packed.Add(std::move(c));
  ASSERT_EQ(packed.Size(), given.size());
  for (size_t i = 0; i < given.size(); i++) EXPECT_EQ(packed.At(i).ToJson(), given[i].ToJson()) << i;

  ImportResult r = Sample(given, {"x"});
  // The packed list stands in for r.Coins and must give the bytes the tree gives from the plain
  // list.
  EXPECT_EQ(ImportResultText(r, &packed), Dump(Json(r)));
  // With neither a list nor a packed one, the text must match the tree of a result without coins.
  r.Coins.reset();
  EXPECT_EQ(ImportResultText(r, nullptr), Dump(Json(r)));
}

TEST(ImportAnswerText, TaskKeepsTextAndAnswersTheSameBytes) {
  tasks::InitTasks();
  auto t = tasks::CreateTask({});
  ASSERT_TRUE(t);
  ImportResponse resp{Sample(std::vector<novka::CoinOutput>{{9, 2, std::string(25, 'p'), "Authentic"}}, {"a<b"}), "id"};
  const Json tree = resp;

  Parent p;
  p.ProgressChannel = (*t)->ProgressChannel;
  p.SendResultText(ImportResponseText(resp));
  // The result travels through the progress channel, so the status may change after the send has
  // returned. The wait is bounded at 5000 sleeps of 1 ms, and the assertion below catches a task
  // still running.
  for (int i = 0; i < 5000 && (*t)->Status() == "running"; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ((*t)->Status(), "completed");

  // Read back as a tree where one is asked for.
  EXPECT_EQ((*t)->State().Data, tree);
  EXPECT_EQ((*t)->ToJson()["data"], tree);
  // The record keeps the text apart from its fields: DataText is set while the "data" field stays
  // null, so a reader of Fields alone would miss the result.
  auto rec = (*t)->Record();
  ASSERT_TRUE(rec.DataText);
  EXPECT_TRUE(rec.Fields["data"].is_null());

  // The route answers what the tree would give.
  Request r;
  r.vars["id"] = (*t)->Id;
  Reply w;
  TaskReq(r, w);
  Json want = (*t)->ToJson();
  // Setting the tree explicitly keeps the expected body independent of how ToJson reads the text
  // back.
  want["data"] = tree;
  EXPECT_EQ(w.body, EnvelopeText(want, "success"));

  // A later batch with a tree replaces the text.
  tasks::Task other("x", 0);
  double pct = 0;
  tasks::ProgressBatch text{"running", "m", 0, nullptr, 0};
  text.DataText = std::make_shared<const std::string>("[1]");
  other.Apply(text, pct);
  EXPECT_EQ(other.ToJson()["data"], Json::array({1}));
  // This batch has no DataText. Had the task kept the earlier text, ToJson would still answer [1]
  // instead of "plain".
  other.Apply({"running", "m", 0, "plain", 0}, pct);
  EXPECT_FALSE(other.Record().DataText);
  EXPECT_EQ(other.ToJson()["data"], "plain");
}

}  // namespace
}  // namespace zm::importer
