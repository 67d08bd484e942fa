// Placing a downloaded or rewritten résumé in DATA/resumes through the pairing's gate: the copy and its
// hash are made before the worker-state section, only the placing inside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "core/process/unique_fd.hpp"
#include "resume_fixture.hpp"
#include "worker/resumes/resume_folder.hpp"

namespace ombrel::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrel::testing::read_text;
using ombrel::testing::write_text;

class Placing : public testing::ResumeFixture {
 protected:
  // The entries of DATA/resumes but its staging folder, which must hold nothing.
  std::vector<std::string> placed_names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(resumes(), ec)) {
      const std::string name = entry.path().filename();
      if (name == kIncomingFolder) {
        EXPECT_TRUE(fs::is_empty(entry.path())) << "a staged copy was left behind";
        continue;
      }
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The source is a pipe the test writes, so the test knows when the copy is being made and can look at
// the worker state meanwhile: it is free, and an unpair then leaves nothing placed and nothing staged.
TEST_F(Placing, TheStateIsFreeWhileTheFileIsCopiedAndAnUnpairThenPlacesNothing) {
  const fs::path source = scratch_ / "CV.pdf";
  ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
  const PairedWork gate = work();
  auto placing = std::async(std::launch::async, [&] { return copy_into_resumes(gate, source); });
  {
    // Opened once the copy has begun to read.
    const core::UniqueFd copying(::open(source.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(copying);
    auto locked = state_->try_lock_for(core::real_clock(), 20s);
    EXPECT_TRUE(locked) << "the worker state was held while the file was copied";
    if (locked) end_pairing(**locked);
    const std::string_view bytes = "%PDF the résumé";
    ASSERT_EQ(::write(copying.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ASSERT_EQ(placing.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(placing.get().ran()) << "placed for a pairing that had ended";
  EXPECT_TRUE(placed_names().empty());
}

// Another placing may take the chosen name, or change the identical file found there, between the staging
// and the placing: the name is looked for again and no file is overwritten.
TEST_F(Placing, ANameTakenMeanwhileIsLookedForAgain) {
  struct Case {
    const char* what;
    const char* there_before;  // at "CV.pdf" when staged; none when free
    const char* there_after;   // at "CV.pdf" when placed
    std::vector<std::string> names;
    const char* placed_as;
  };
  const Case cases[] = {
      {"a free name taken", nullptr, "other", {"CV (1).pdf", "CV.pdf"}, "CV (1).pdf"},
      {"the same file changed", "mine", "other", {"CV (1).pdf", "CV.pdf"}, "CV (1).pdf"},
      {"the same file still there", "mine", "mine", {"CV.pdf"}, "CV.pdf"},
      {"a taken name freed", "other", nullptr, {"CV (1).pdf"}, "CV (1).pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(resumes());
    write_text(scratch_ / "picked" / "CV.pdf", "mine");
    if (c.there_before) put_file("CV.pdf", c.there_before);
    {
      auto staged = StagedResume::stage(scratch_.path(), scratch_ / "picked" / "CV.pdf");
      ASSERT_TRUE(staged) << staged.error();
      fs::remove(resumes() / "CV.pdf");
      if (c.there_after) put_file("CV.pdf", c.there_after);

      auto placed = staged->place();
      ASSERT_TRUE(placed) << placed.error();
      if (!*placed) {
        ASSERT_TRUE(staged->choose_name());
        placed = staged->place();
        ASSERT_TRUE(placed && *placed);
      }
      EXPECT_EQ((*placed)->path, resumes() / c.placed_as);
      EXPECT_EQ(read_text((*placed)->path), "mine");
      if (c.there_after) {
        EXPECT_EQ(read_text(resumes() / "CV.pdf"), c.there_after);
      }
    }  // the staged copy goes with it
    EXPECT_EQ(placed_names(), c.names);
  }
}

// Whatever way a file enters DATA/resumes, its digest, computed as it was copied, is in the digest cache
// as soon as it is there, under the key the cache checks (the file's time and size now): the next view or
// pull finds it there and hashes nothing.
TEST_F(Placing, APlacedFileLeavesItsDigestInTheCache) {
  struct Case {
    const char* what;
    const char* there_before;  // at "CV.pdf" before the placing
    bool through_the_gate;     // else as a file the person picked
    const char* placed_as;
  };
  const Case cases[] = {
      {"a download under a free name", nullptr, true, "CV.pdf"},
      {"a download of a file already there", "%PDF mine", true, "CV.pdf"},
      {"a download beside another file", "%PDF other", true, "CV (1).pdf"},
      {"a file the person picked", nullptr, false, "CV.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(resumes());
    state_->lock()->resumes.hash_cache->with([](ResumeHashes& hashes) { hashes.clear(); });
    write_text(scratch_ / "picked" / "CV.pdf", "%PDF mine");
    if (c.there_before) put_file("CV.pdf", c.there_before);

    std::optional<PlacedResume> placed;
    if (c.through_the_gate) {
      auto placing = copy_into_resumes(work(), scratch_ / "picked" / "CV.pdf");
      ASSERT_TRUE(placing.ran() && *placing);
      placed = **placing;
    } else {
      auto placing = copy_into_resumes(scratch_.path(), scratch_ / "picked" / "CV.pdf",
                                       *state_->lock()->resumes.hash_cache);
      ASSERT_TRUE(placing) << placing.error();
      placed = *placing;
    }
    const fs::path path = resumes() / c.placed_as;
    ASSERT_EQ(placed->path, path);

    const auto cached = state_->lock()->resumes.hash_cache->with(
        [&](const ResumeHashes& hashes) -> std::optional<ResumeHash> {
          const auto found = hashes.find(path.string());
          return found == hashes.end() ? std::nullopt : std::optional(found->second);
        });
    ASSERT_TRUE(cached) << "the placed file is not in the digest cache";
    EXPECT_EQ(cached->sha256, sha_of("%PDF mine"));
    EXPECT_EQ(cached->modified, fs::last_write_time(path));
    EXPECT_EQ(cached->size, fs::file_size(path));
  }
}

}  // namespace
}  // namespace ombrel::worker
