// The Connect method table and the map built from it.
#include "open/http/connect/connect.hpp"
#include "open/http/connect/methods.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vq::http {
namespace {

rt::Task<Response> answer(ConnectRequest) { co_return Response{}; }
rt::Task<Response> other_answer(ConnectRequest) { co_return Response{}; }

TEST(ConnectMethodTable, EveryNameReachesItsOwnEntry) {
  const ConnectMethodMap& map = connect_method_map();
  std::size_t names = 0;
  for (const ConnectMethod& m : connect_method_table()) {
    for (std::string_view name : m.names) {
      ++names;
      EXPECT_EQ(map.find(name, name), &m) << name;
      // The suffixed spelling reaches the entry only when the entry says so.
      const ConnectMethodName suffixed = normalize_connect_method(std::string(name) + "Async");
      EXPECT_EQ(map.find(suffixed.key, suffixed.method), m.flags.async_suffix ? &m : nullptr) << name;
    }
  }
  EXPECT_EQ(map.size(), names);
  EXPECT_EQ(map.find("listwidgets", "listwidgets"), nullptr);
}

TEST(ConnectMethodTable, StagesKeepTheirOrder) {
  // The table is written in stage order: early, then middle, then late.
  ConnectStage last = ConnectStage::early;
  for (const ConnectMethod& m : connect_method_table()) {
    EXPECT_GE(static_cast<int>(m.stage), static_cast<int>(last)) << m.names.front();
    last = m.stage;
  }
}

TEST(ConnectMethodTable, TheMapRefusesWhatCannotBeFound) {
  struct Case {
    const char* what;
    std::vector<ConnectMethod> table;
  };
  const Case cases[] = {
      {"a name twice in one entry", {{ConnectStage::early, {"getthing", "getthing"}, answer}}},
      {"a name in two entries",
       {{ConnectStage::early, {"getthing"}, answer}, {ConnectStage::late, {"thing", "getthing"}, other_answer}}},
      {"the suffix as part of a name", {{ConnectStage::early, {"getthingasync"}, answer}}},
      {"a name that is not a normalised key", {{ConnectStage::early, {"GetThing"}, answer}}},
      {"an empty name", {{ConnectStage::early, {""}, answer}}},
      {"no name", {{ConnectStage::early, {}, answer}}},
  };
  for (const auto& c : cases) EXPECT_THROW(ConnectMethodMap{c.table}, std::logic_error) << c.what;

  const std::vector<ConnectMethod> good = {{ConnectStage::early, {"getthing", "thing"}, answer},
                                           {ConnectStage::middle, {"setthing"}, other_answer, {.async_suffix = true}}};
  const ConnectMethodMap map(good);
  EXPECT_EQ(map.find("thing", "thing"), &good[0]);
  EXPECT_EQ(map.find("getthingasync", "getthing"), nullptr);
  EXPECT_EQ(map.find("setthingasync", "setthing"), &good[1]);
}

TEST(ConnectMethodTable, DefaultRepliesAreNamedAndDistinct) {
  std::set<std::string_view> seen;
  for (const ConnectDefaultReply& d : connect_default_replies()) {
    EXPECT_TRUE(seen.insert(d.name).second) << d.name;
    EXPECT_FALSE(d.all_of.empty()) << d.name;
  }
}

}  // namespace
}  // namespace vq::http
