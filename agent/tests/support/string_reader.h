// A Reader over a text: a request body, a stored file, a stream under test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace quillo::testing {

// Hands out at most the next of `sizes` (cycled) per call, so that a reader
// of it can be made to meet short reads at every offset.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data, std::vector<std::size_t> sizes = {SIZE_MAX})
      : data_(std::move(data)), sizes_(std::move(sizes)) {}
  Result<std::size_t> Read(void* buf, std::size_t n) override {
    std::size_t k = std::min({n, data_.size() - pos_, sizes_[turn_++ % sizes_.size()]});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // What is left unread.
  std::string rest() const { return data_.substr(pos_); }

 private:
  std::string data_;
  std::vector<std::size_t> sizes_;
  std::size_t pos_ = 0, turn_ = 0;
};

}  // namespace quillo::testing
