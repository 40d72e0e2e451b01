#pragma once
// Nodes of a node-based map (std::unordered_map, std::map), kept when their
// entries go and reused by the next ones: entries that come and go take no
// allocation. At most N are kept. Not thread-safe: guard it as its map is.
#include <array>
#include <cstddef>
#include <utility>

namespace platform {

template <class Map, std::size_t N>
class SpareNodes {
 public:
  // Adds `key` -> `value`, which the map must not hold yet.
  typename Map::iterator insert(Map& map, const typename Map::key_type& key, typename Map::mapped_type value) {
    if (count_ == 0) return map.try_emplace(key, std::move(value)).first;
    auto& node = nodes_[--count_];
    node.key() = key;
    node.mapped() = std::move(value);
    return map.insert(std::move(node)).position;
  }

  // Removes the entry at `it`, keeping its node while fewer than N are kept.
  void erase(Map& map, typename Map::iterator it) {
    if (count_ < N) nodes_[count_++] = map.extract(it);
    else map.erase(it);
  }

 private:
  std::array<typename Map::node_type, N> nodes_;
  std::size_t count_ = 0;
};

}  // namespace platform
