/*
 * Checks which ids from outside may serve as a single folder name, and the quoted, shortened form
 * in which such ids are logged.
 */
#include "records/outside_id.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ombrel::records {
namespace {

TEST(OutsideId, OnlyIdsThatCanBeOneFolderNamePass) {
  using namespace std::string_literals;
  struct Case {
    std::string id;
    bool usable;
  };
  // The limit lies between 128 and 129 bytes. The id with a null byte needs the s suffix, since a
  // plain literal would end at that byte and test just \"a\".
  const Case cases[] = {
      {"4f2b8c1e-7a0d-4c55-9d1e-2b3c4d5e6f70", true},
      {"pick.v2", true},
      {"..hidden", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\0b"s, false},
      {"line\nbreak", false},
      {"tab\t", false},
      {"del\x7f", false},
      {"résumé", true},
  };
  for (const auto& c : cases) EXPECT_EQ(usable_as_folder_name(c.id), c.usable) << id_for_log(c.id);
}

TEST(OutsideId, LogFormEscapesAndCuts) {
  EXPECT_EQ(id_for_log("p1"), "\"p1\"");
  EXPECT_EQ(id_for_log("a\nb\"c"), "\"a\\x0ab\\\"c\"");
  // One hundred characters are cut to 64, and the ellipsis follows the closing quote so it cannot
  // pass for part of the id.
  EXPECT_EQ(id_for_log(std::string(100, 'x')), "\"" + std::string(64, 'x') + "\"…");
}

}  // namespace
}  // namespace ombrel::records
