/*
 * Tests the two checks that keep file paths inside a chosen folder. The first turns a single name
 * into a child path or refuses it, working on the name alone. The second resolves a full path,
 * including dot-dot parts and symbolic links, and asks whether it lies strictly below the folder.
 */
#include "config/path_guard.hpp"

#include <gtest/gtest.h>

#include "support/scratch.hpp"

namespace ombrel::config {
namespace {

TEST(PathGuard, OnlyPlainNamesMakeChildPaths) {
  const std::filesystem::path parent = "/data/shots";
  struct Case {
    std::string name;
    bool accepted;
  };
  // Dots are refused only as the whole name, so ..a passes. The explicit length 3 keeps the NUL
  // inside the last string, which would otherwise end after the a.
  const Case cases[] = {
      {"3f2b7c1e-pick", true},
      {"a.b", true},
      {"..a", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../etc", false},
      {"a/b", false},
      {"/etc/passwd", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    const auto path = child_path(parent, c.name);
    EXPECT_EQ(path.has_value(), c.accepted) << c.name;
    if (path) {
      EXPECT_EQ(path->parent_path(), parent);
    }
  }
}

TEST(PathGuard, InsideMeansStrictlyBelowAfterResolving) {
  testing::ScratchDir scratch;
  const auto shots = scratch / "shots";
  std::filesystem::create_directories(shots / "pick-1");
  std::filesystem::create_directories(scratch / "elsewhere");
  std::filesystem::create_directory_symlink(scratch / "elsewhere", shots / "escape");
  struct Case {
    std::filesystem::path candidate;
    bool inside;
  };
  // The target need not exist yet, and the folder is not inside itself. The shots-other case
  // shares the text prefix of shots, so comparing plain strings would wrongly accept it.
  const Case cases[] = {
      {shots / "pick-1" / "page.jpg", true},
      {shots / "pick-1/../pick-2/page.jpg", true},
      {shots / "not-yet-made" / "page.jpg", true},
      {shots, false},
      {shots / ".", false},
      {shots / "../elsewhere/page.jpg", false},
      {shots / "escape/page.jpg", false},
      {scratch / "shots-other/page.jpg", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_inside(shots, c.candidate), c.inside) << c.candidate;
}

}  // namespace
}  // namespace ombrel::config
