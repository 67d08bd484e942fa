/*
 * Checks the tray drawings at three depths: how shapes are counted into a coverage layer, single
 * pixels at the edges of each drawing, and every pixel's alpha against stored images. The finished
 * drawings come from draw_icon, given a state and a frame. One test holds the colour channels to
 * black, so the pixel table and the golden images need to look only at alpha.
 */
#include "tray_icon/icon.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ombrel::tray_icon {
namespace {

// Pixels are four bytes each, row by row, with alpha last: column 22 of row 6 in an image 44 wide
// is byte (6 * 44 + 22) * 4 + 3 = 1147. The column and row must lie inside the image, as nothing
// checks them here.
std::uint8_t alpha(const platform::TrayImage& image, std::uint32_t column, std::uint32_t row) {
  return image.rgba[(static_cast<std::size_t>(row) * image.width + column) * 4 + 3];
}

struct PixelCase {
  const char* what;
  TrayIconState state;
  std::uint32_t frame;
  std::uint32_t column;
  std::uint32_t row;
  int alpha;
};

TEST(TrayIcon, PixelsAtTheEdgesOfEachDrawing) {
  // Many cases are neighbours on either side of an edge, so a shift by one pixel fails: spinner 0
  // is drawn at column 22 of row 6 but empty at column 21. Three frames later, a quarter turn, the
  // empty quarter has moved from the upper left to the upper right.
  const PixelCase cases[] = {
      {"spinner 0: top of the arc", TrayIconState::Spinner, 0, 22, 6, 255},
      {"spinner 0: 9-to-12 quarter empty at the top", TrayIconState::Spinner, 0, 21, 6, 0},
      {"spinner 0: left end of the arc", TrayIconState::Spinner, 0, 6, 22, 255},
      {"spinner 0: 9-to-12 quarter empty at the left", TrayIconState::Spinner, 0, 6, 21, 0},
      {"spinner 3: 12-to-3 quarter empty", TrayIconState::Spinner, 3, 22, 6, 0},
      {"spinner 3: right of the arc", TrayIconState::Spinner, 3, 37, 22, 255},
      {"spinner 3: 12-to-3 quarter empty at the right", TrayIconState::Spinner, 3, 37, 21, 0},
      {"disc: left eye, row 18", TrayIconState::Disc, 0, 16, 18, 0},
      {"disc: left eye, row 19", TrayIconState::Disc, 0, 16, 19, 0},
      {"disc: below the eyes", TrayIconState::Disc, 0, 22, 30, 255},
      {"disc: just outside on the left", TrayIconState::Disc, 0, 5, 22, 0},
      {"disc: just inside on the left", TrayIconState::Disc, 0, 6, 22, 255},
      {"disc: right eye", TrayIconState::Disc, 0, 27, 19, 0},
      {"disc: corner", TrayIconState::Disc, 0, 0, 0, 0},
      {"pause: inside the left bar", TrayIconState::PauseBars, 0, 14, 20, 255},
      {"pause: between the bars", TrayIconState::PauseBars, 0, 22, 20, 0},
      {"pause: inside the right bar", TrayIconState::PauseBars, 0, 29, 35, 255},
      {"pause: below the bars", TrayIconState::PauseBars, 0, 14, 36, 0},
      {"ring: bar through the middle", TrayIconState::Ring, 0, 22, 21, 255},
      {"ring: top of the ring", TrayIconState::Ring, 0, 22, 6, 255},
      {"ring: the upper left quarter is drawn too", TrayIconState::Ring, 0, 10, 10, 255},
      {"ring: inside, off the bar", TrayIconState::Ring, 0, 22, 14, 0},
  };
  for (const auto& c : cases) {
    const auto image = draw_icon(c.state, c.frame);
    EXPECT_EQ(alpha(image, c.column, c.row), c.alpha) << c.what;
  }
}

TEST(TrayIcon, ImageIsABlackTemplateOfTheRightSize) {
  for (const auto state :
       {TrayIconState::Disc, TrayIconState::Spinner, TrayIconState::PauseBars, TrayIconState::Ring}) {
    // Any frame will do here; 5 also goes to the states that take no notice of it.
    const auto image = draw_icon(state, 5);
    ASSERT_EQ(image.width, 44U);
    ASSERT_EQ(image.height, 44U);
    // 44 * 44 pixels of four bytes are 7744.
    ASSERT_EQ(image.rgba.size(), 7744U);
    // A fully transparent image would pass the colour checks, so at least one pixel must have some
    // alpha.
    bool drawn = false;
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
      EXPECT_EQ(image.rgba[i], 0);
      EXPECT_EQ(image.rgba[i + 1], 0);
      EXPECT_EQ(image.rgba[i + 2], 0);
      drawn = drawn || image.rgba[i + 3] != 0;
    }
    EXPECT_TRUE(drawn);
  }
}

TEST(TrayIcon, SpinnerTurnsOnceInTwelveFramesAndOtherStatesIgnoreTheFrame) {
  EXPECT_EQ(draw_icon(TrayIconState::Spinner, 12), draw_icon(TrayIconState::Spinner, 0));
  // The largest 32-bit frame is 12 * 357913941 + 3, so it must look like frame 3: the counter may
  // run to its end without upsetting the drawing.
  EXPECT_EQ(draw_icon(TrayIconState::Spinner, 4'294'967'295U), draw_icon(TrayIconState::Spinner, 3));
  // Neighbouring frames must differ, or the spinner would seem to stand still for a step.
  for (std::uint32_t frame = 1; frame < kSpinnerFrames; ++frame) {
    EXPECT_NE(draw_icon(TrayIconState::Spinner, frame), draw_icon(TrayIconState::Spinner, frame - 1))
        << frame;
  }
  EXPECT_EQ(draw_icon(TrayIconState::Disc, 7), draw_icon(TrayIconState::Disc, 0));
  EXPECT_EQ(draw_icon(TrayIconState::Ring, 7), draw_icon(TrayIconState::Ring, 0));
}

TEST(TrayIcon, CoverageCountsSamplesAndKeepsTheLargerShare) {
  CoverageLayer layer;
  // Bounds are inclusive: a bar from 0.125 to 0.375 hits two columns of samples in pixel (0, 0).
  bar_coverage(layer, 0.125F, 0.375F, 0.0F, 1.0F);
  // Two columns of samples make half a pixel, so a pixel has four of them.
  EXPECT_FLOAT_EQ(layer.at(0, 0), 0.5F);
  EXPECT_FLOAT_EQ(layer.at(1, 0), 0.0F);
  // A smaller shape over the same pixel leaves the larger share.
  bar_coverage(layer, 0.0F, 0.2F, 0.0F, 1.0F);
  // The narrower bar reaches only the first column, a share of 0.25. Adding the shares would give
  // 0.75 here; keeping the larger leaves 0.5.
  EXPECT_FLOAT_EQ(layer.at(0, 0), 0.5F);
  bar_coverage(layer, 0.0F, 1.0F, 0.0F, 1.0F);
  EXPECT_FLOAT_EQ(layer.at(0, 0), 1.0F);

  // A quarter arc from 0 (3 o'clock) sweeping clockwise covers the lower right quarter only.
  CoverageLayer arc;
  // The sweep is a quarter turn (pi / 2) around (22, 22), with rows growing downwards. The three
  // pixels checked have their centres 11.5 away both across and down, about 16.26 from the middle,
  // so a full ring would treat them alike and only the sweep tells them apart.
  ring_coverage(arc, 22.0F, 22.0F, 16.0F, 1.8F, 0.0F, 1.5707964F);
  EXPECT_GT(arc.at(33, 33), 0.0F);
  EXPECT_FLOAT_EQ(arc.at(10, 10), 0.0F);
  EXPECT_FLOAT_EQ(arc.at(33, 10), 0.0F);
}

// Golden images: the alpha of every pixel as a plain PGM, one per drawing. Set OMBREL_UPDATE_GOLDEN=1 to
// write them afresh after a deliberate change of the artwork.
std::string to_pgm(const platform::TrayImage& image) {
  std::ostringstream out;
  out << "P2\n" << image.width << ' ' << image.height << "\n255\n";
  for (std::uint32_t row = 0; row < image.height; ++row) {
    for (std::uint32_t column = 0; column < image.width; ++column) {
      // Without the cast the alpha would be written as a character instead of a number.
      out << (column == 0 ? "" : " ") << static_cast<int>(alpha(image, column, row));
    }
    out << '\n';
  }
  return out.str();
}

TEST(TrayIcon, MatchesTheGoldenImages) {
  struct Golden {
    const char* file;
    TrayIconState state;
    std::uint32_t frame;
  };
  std::vector<Golden> goldens{{"disc.pgm", TrayIconState::Disc, 0},
                              {"pause_bars.pgm", TrayIconState::PauseBars, 0},
                              {"ring.pgm", TrayIconState::Ring, 0}};
  // Indexed by frame below, so there must be a name for each of the kSpinnerFrames frames.
  static const char* const kSpinnerFiles[] = {"spinner_00.pgm", "spinner_01.pgm", "spinner_02.pgm",
                                              "spinner_03.pgm", "spinner_04.pgm", "spinner_05.pgm",
                                              "spinner_06.pgm", "spinner_07.pgm", "spinner_08.pgm",
                                              "spinner_09.pgm", "spinner_10.pgm", "spinner_11.pgm"};
  for (std::uint32_t frame = 0; frame < kSpinnerFrames; ++frame) {
    goldens.push_back({kSpinnerFiles[frame], TrayIconState::Spinner, frame});
  }
  // The images lie in the source tree, so an update rewrites the files there.
  const std::filesystem::path dir = std::filesystem::path(OMBREL_TEST_SOURCE_DIR) / "tray_icon" / "golden";
  const char* update = std::getenv("OMBREL_UPDATE_GOLDEN");
  for (const auto& golden : goldens) {
    const std::string drawn = to_pgm(draw_icon(golden.state, golden.frame));
    // Only the exact value "1" rewrites the images. Such a run compares nothing, so it can't show
    // whether the drawings changed.
    if (update != nullptr && std::string(update) == "1") {
      std::ofstream(dir / golden.file, std::ios::binary) << drawn;
      continue;
    }
    std::ifstream in(dir / golden.file, std::ios::binary);
    // A missing file ends the test at once, whereas a mismatch below lets the remaining images be
    // compared too.
    ASSERT_TRUE(in) << "missing golden image " << golden.file;
    std::ostringstream stored;
    stored << in.rdbuf();
    // The comparison is of the exact text, so a difference of one alpha step in a single pixel
    // fails.
    EXPECT_EQ(drawn, stored.str()) << golden.file;
  }
}

}  // namespace
}  // namespace ombrel::tray_icon
