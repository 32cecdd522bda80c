// Decoding of gzip bodies (RFC 1952) as they stream in, one member after
// another, checked against each member's CRC-32 and length.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo::http {

class GzipDecoder {
 public:
  using Sink = std::function<Result<void>(std::string_view)>;

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes `in` and hands each decoded piece to `out`. An error of `out` is
  // returned as it is.
  Result<void> Write(std::string_view in, const Sink& out);
  // The input has ended: an unfinished member is an error. An empty input is
  // an empty body.
  Result<void> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::http
