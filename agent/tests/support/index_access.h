// The index tests' view of an index's SQLite connections, one per shard,
// and of its dictionary of the kept bodies.
#pragma once

#include <sqlite3.h>

#include <memory>

#include "index/index.h"
#include "index/kept_texts.h"

namespace quillo::index {

struct IndexTestAccess {
  static sqlite3* connection(Index& idx, std::size_t shard = 0) { return idx.connection(shard); }
  static std::size_t shards(const Index& idx) { return idx.shards_.size(); }
  // The dictionary once the sample handed over, if any, is trained on.
  static std::shared_ptr<const BodyDictionary> dictionary(Index& idx) {
    idx.trainer_->Await();
    return idx.trainer_->Current();
  }
};

}  // namespace quillo::index
