#include "agent/desktop/documents_api.h"

#include <string>

#include <gtest/gtest.h>

namespace quillo::agent {
namespace {

TEST(FilenameOf, TakesTheDecodedNameOrNothing) {
  struct Case {
    std::string disposition, want;
  } cases[] = {
      {"", ""},
      {"attachment", ""},
      {R"(attachment; filename="report 2024.pdf")", "report 2024.pdf"},
      {"inline; filename=a.txt", "a.txt"},
      // The encoded form wins when it decodes, and the plain one stays when not.
      {"attachment; filename=\"x.pdf\"; filename*=UTF-8''%D7%97%D7%95%D7%96%D7%94.pdf", "חוזה.pdf"},
      {"attachment; filename=\"x.pdf\"; filename*=koi8-r''%C1.pdf", "x.pdf"},
      {"attachment; filename*=UTF-8''%ZZ", ""},
      {"attachment; filename*0*=UTF-8''%D7%90; filename*1=.txt", "א.txt"},
      // Not a disposition type followed by parameters.
      {"; filename=a.txt", ""},
      {"attachment; filename=a.txt; filename=b.txt", ""},
      {"attachment filename=a.txt", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(filenameOf(c.disposition), c.want) << c.disposition;
}

}  // namespace
}  // namespace quillo::agent
