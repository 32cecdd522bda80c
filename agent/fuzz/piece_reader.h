// A Reader over a fuzz input that hands it out in reads of at most `step`
// bytes, so that every cut between two reads is tried.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/io.h"

namespace quillo::fuzz {

class PieceReader : public Reader {
 public:
  PieceReader(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  Result<std::size_t> Read(void* buf, std::size_t n) override {
    n = std::min({n, step_, data_.size()});
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t step_;
};

}  // namespace quillo::fuzz
