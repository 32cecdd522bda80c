// HTTP header fields: names compared without regard to ASCII case, order and
// repeats kept as they arrived.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillo::http {

struct Field {
  std::string name;
  std::string value;
};

class Headers {
 public:
  // The first value of `name`, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of `name` with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// The standard reason phrase of a status code ("Not Found"), or empty.
std::string_view StatusText(int status);

}  // namespace quillo::http
