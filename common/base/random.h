// Random bytes from the system's secure generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillo {

Result<void> RandomFill(void* buf, std::size_t n);
Result<std::vector<std::uint8_t>> RandomBytes(std::size_t n);
// 2*n lower-case hexadecimal digits from n random bytes.
Result<std::string> RandomHex(std::size_t n);

}  // namespace quillo
