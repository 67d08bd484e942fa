#include "core/files/descriptor_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/process/unique_fd.hpp"
#include "support/scratch.hpp"

namespace ombrel::core {
namespace {

// A write(2) stand-in that answers from a script: a positive step takes at most that many bytes, a
// negative one fails with that errno, 0 takes nothing; past the script it takes everything.
class ScriptedWrite {
 public:
  explicit ScriptedWrite(std::vector<int> steps) : steps_(std::move(steps)) {}

  // Const although it advances the script, hence the mutable members. The test reads taken() from
  // the same object afterwards, so a writer that worked on its own copy would appear to have
  // written nothing.
  ssize_t operator()(int, const void* data, std::size_t size) const {
    const int step = next_ < steps_.size() ? steps_[next_++] : static_cast<int>(size);
    if (step < 0) {
      // Steps hold the errno negated: -EINTR in the script becomes errno EINTR with a return of
      // -1, as write(2) reports it.
      errno = -step;
      return -1;
    }
    // The clamp keeps a step larger than the remaining data from claiming bytes that were not
    // offered.
    const std::size_t taken = std::min(size, static_cast<std::size_t>(step));
    taken_.append(static_cast<const char*>(data), taken);
    return static_cast<ssize_t>(taken);
  }

  const std::string& taken() const { return taken_; }

 private:
  std::vector<int> steps_;
  mutable std::size_t next_ = 0;
  mutable std::string taken_;
};

TEST(WriteAll, GoesOnAfterShortAndInterruptedWritesAndStopsAtAFailure) {
  struct Case {
    const char* what;
    std::vector<int> steps;
    std::size_t written;
    int error;
  };
  // With steps 3, 1, 4 the writer sends 3, 1 and 4 bytes, then the remaining 2 past the script's
  // end, 10 in all. A step of 0 sets no errno, so the EIO expected in the last case has to come
  // from the writing loop; without that outcome it could retry forever.
  const Case cases[] = {
      {"one write", {}, 10, 0},
      {"short writes", {3, 1, 4}, 10, 0},
      {"interrupted, then on", {2, -EINTR, -EINTR, 5}, 10, 0},
      {"a failure", {4, -ENOSPC}, 4, ENOSPC},
      {"a write that takes nothing", {6, 0}, 6, EIO},
  };
  for (const auto& c : cases) {
    const ScriptedWrite write(c.steps);
    const auto result = write_all_through(write, 7, "0123456789");
    EXPECT_EQ(result.written, c.written) << c.what;
    EXPECT_EQ(result.error, c.error) << c.what;
    EXPECT_EQ(result.ok(), c.error == 0) << c.what;
    // The recorded bytes must be an exact prefix, which catches a loop that resends or skips bytes
    // after a short write.
    EXPECT_EQ(write.taken(), std::string("0123456789").substr(0, c.written)) << c.what;
  }
}

TEST(WriteAll, WritesAFileWholeAndReportsABadDescriptor) {
  ombrel::testing::ScratchDir scratch;
  const auto path = scratch / "out";
  const std::string bytes(300'000, 'x');
  {
    // The inner scope closes the descriptor before the file is read back.
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    const auto result = write_all(fd.get(), bytes);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.written, bytes.size());
  }
  EXPECT_EQ(ombrel::testing::read_text(path), bytes);

  const auto closed = write_all(-1, "x");
  EXPECT_EQ(closed.written, 0u);
  EXPECT_EQ(closed.error, EBADF);
  // write(2) on -1 would give EBADF, so success here means that an empty text never reaches the
  // call.
  EXPECT_TRUE(write_all(-1, "").ok()) << "nothing to write writes nothing";
}

TEST(ReadPieces, HandsOnEveryPieceInOrderUntilTheEndOrAStop) {
  ombrel::testing::ScratchDir scratch;
  std::string bytes;
  // Running numbers make the content differ along its length, so lost, repeated or swapped pieces
  // would show. The file is over two full pieces long, which is why at least three are expected
  // below.
  for (std::size_t i = 0; bytes.size() < 2 * kReadPieceSize + 100; ++i) bytes += std::to_string(i) + ",";
  ombrel::testing::write_text(scratch / "in", bytes);
  // A fresh descriptor starts at offset 0, so the second read is not affected by the first.
  const auto open_in = [&] { return UniqueFd(::open((scratch / "in").c_str(), O_RDONLY | O_CLOEXEC)); };

  const auto all = open_in();
  std::string read;
  std::size_t pieces = 0;
  EXPECT_EQ(read_pieces(all.get(),
                        [&](std::string_view piece) {
                          EXPECT_LE(piece.size(), kReadPieceSize);
                          read.append(piece);
                          ++pieces;
                          return true;
                        }),
            0);
  EXPECT_EQ(read, bytes);
  EXPECT_GE(pieces, 3u);

  const auto first_only = open_in();
  std::string first;
  EXPECT_EQ(read_pieces(first_only.get(),
                        [&](std::string_view piece) {
                          first.append(piece);
                          return false;
                        }),
            0);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, bytes.substr(0, first.size())) << "a stop after the first piece reads no further";
  // Together with the prefix check this proves that the callback's false ended the reading before
  // the end of the file.
  EXPECT_LT(first.size(), bytes.size());
}

TEST(ReadPieces, GivesTheErrnoOfAFailedRead) {
  ombrel::testing::ScratchDir scratch;
  // A folder can be opened for reading, but read(2) on it fails with EISDIR, which gives a failure
  // after a successful open.
  const UniqueFd folder(::open(scratch.path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  bool handed = false;
  // The assignment's value, true, is also the answer to go on, so handed records whether a piece
  // ever arrived.
  const auto take = [&](std::string_view) { return handed = true; };
  EXPECT_EQ(read_pieces(folder.get(), take), EISDIR);
  EXPECT_EQ(read_pieces(-1, take), EBADF);
  EXPECT_FALSE(handed);
}

}  // namespace
}  // namespace ombrel::core
