/*
 * Draws 200 random ids and checks that they have the lowercase version 4 layout and are all
 * different.
 */
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "ca_service/base/uuid.h"

namespace ca_service {
namespace {

TEST(RandomUuid4, HasVersionFourLayoutAndDoesNotRepeat) {
  // The third group must start with 4 and the fourth with 8, 9, a or b, the version and variant
  // digits.
  const std::regex layout("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = random_uuid4();
    EXPECT_TRUE(std::regex_match(id, layout)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace ca_service
