/*
 * Checks that a bounded pool keeps erased map nodes for later inserts and hands them back last-in,
 * first-out.
 */
#include "platform/foundation/SpareNodes.h"

#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

using Map = std::unordered_map<int, std::string>;

TEST(SpareNodes, EntriesThatGoLeaveTheirNodesForTheNextOnesUpToTheBound) {
  Map map;
  platform::SpareNodes<Map, 2> spares;
  std::vector<const std::string*> places;
  for (int key = 0; key < 3; ++key) places.push_back(&spares.insert(map, key, "v" + std::to_string(key))->second);
  // Keys 0 and 1 fill the bound of two spares, so the node of key 2 is freed.
  for (int key = 0; key < 3; ++key) spares.erase(map, map.find(key));
  EXPECT_TRUE(map.empty());
  // Two nodes were kept (the last ones given back come out first), the third freed.
  const std::string* first = &spares.insert(map, 10, "ten")->second;
  const std::string* second = &spares.insert(map, 11, "eleven")->second;
  EXPECT_EQ(first, places[1]);
  EXPECT_EQ(second, places[0]);
  // With no spares left, this insert needs a new node.
  spares.insert(map, 12, "twelve");
  EXPECT_EQ(map, (Map{{10, "ten"}, {11, "eleven"}, {12, "twelve"}}));
}
