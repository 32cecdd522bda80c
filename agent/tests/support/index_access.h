// The index tests' view of an index's SQLite connections, one per shard.
#pragma once

#include <sqlite3.h>

#include "index/index.h"

namespace quillo::index {

struct IndexTestAccess {
  static sqlite3* connection(Index& idx, std::size_t shard = 0) { return idx.connection(shard); }
  static std::size_t shards(const Index& idx) { return idx.shards_.size(); }
};

}  // namespace quillo::index
