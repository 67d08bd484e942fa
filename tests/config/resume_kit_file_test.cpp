/*
 * Tests saving the list of resume renditions to resumes.json and loading it back. The saved text
 * is compared byte for byte, which fixes field order and spacing, and a failed save is seen only
 * through the log.
 */
#include "config/resume_kit_file.hpp"

#include <gtest/gtest.h>

#include "core/log/capture_sink.hpp"
#include "support/scratch.hpp"

namespace ombrel::config {
namespace {

using testing::ScratchDir;

TEST(ResumeKitFile, SavesTheWrittenFormAndLoadsItBack) {
  ScratchDir scratch;
  records::ResumeRendition rendition;
  rendition.id = "r-1";
  rendition.name = "cv.pdf";
  rendition.version = 3;
  rendition.sha256 = "aa";
  rendition.on_this_device = true;
  rendition.chosen = true;
  save_resume_kit({rendition}, scratch.path());
  // Fields left unset are still written, as empty strings or false, rather than omitted.
  EXPECT_EQ(testing::read_text(scratch / "resumes.json"),
            R"([{"id":"r-1","name":"cv.pdf","version":3,"sha256":"aa","format":"","on_this_device":true,)"
            R"("sync_state":"","used_for_applications":false,"chosen":true}])");
  const auto kit = load_resume_kit(scratch.path());
  ASSERT_EQ(kit.size(), 1u);
  // The flag was saved as true but is not taken from the file on loading, whereas chosen survives
  // the round trip.
  EXPECT_FALSE(kit[0].on_this_device);
  EXPECT_TRUE(kit[0].chosen);
}

TEST(ResumeKitFile, AFailedWriteIsLoggedAndCreatesNoFolder) {
  ScratchDir scratch;
  log::ScopedCapture capture;
  save_resume_kit({}, scratch / "missing");
  EXPECT_TRUE(capture.sink().contains("could not persist the resume kit list: "));
  EXPECT_FALSE(std::filesystem::exists(scratch / "missing"));
  EXPECT_TRUE(load_resume_kit(scratch / "missing").empty());
}

}  // namespace
}  // namespace ombrel::config
