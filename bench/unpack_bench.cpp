// Unpacking update packages of many small files the way an install does it, beside `tar -xzf` of the same
// package into the same folder, in alternating rounds. Two packages of 10,000 one-byte files in 100
// folders (a package that carries a Python runtime has thousands): a flat one, its files 5 levels down,
// and a deep one, each folder a chain of its own 60 levels down. Each round's times, and the ratio ours /
// tar's: the median, least and most over the rounds, for each package. Goal: a median of at most 3x.
//
// usage: unpack_bench [--files N] [--rounds N] [--dir DIR]   (DIR: the disk to unpack on, default ".")
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/child.hpp"
#include "platform/updater/linux_updater.hpp"
#include "platform/updater/unpack.hpp"

namespace ombrel::platform {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr int kFilesPerFolder = 100;
// Path levels of a file, "sidecar/python/lib/m000/f000.py" and so on.
constexpr int kFlatDepth = 5;
constexpr int kDeepDepth = 60;

struct Settings {
  int files = 10'000;
  int rounds = 5;
  fs::path dir = ".";
};

bool parse(int argc, char** argv, Settings& settings) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--files") {
      settings.files = std::atoi(argv[i + 1]);
    } else if (flag == "--rounds") {
      settings.rounds = std::atoi(argv[i + 1]);
    } else if (flag == "--dir") {
      settings.dir = argv[i + 1];
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && settings.files > 0 && settings.rounds > 0;
}

void add_entry(archive* out, const std::string& path, unsigned type, std::string_view content) {
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, path.c_str());
  archive_entry_set_filetype(entry, type);
  archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
  archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
  archive_write_header(out, entry);
  if (!content.empty()) archive_write_data(out, content.data(), content.size());
  archive_entry_free(entry);
}

// The program and `files` one-byte files, a hundred to a folder, `depth` levels down: each folder under
// "sidecar/python/lib/" heads a chain of its own, listed level by level as tar lists a tree.
bool write_package(const fs::path& path, int files, int depth) {
  archive* out = archive_write_new();
  archive_write_add_filter_gzip(out);
  archive_write_set_format_pax_restricted(out);
  if (archive_write_open_filename(out, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(out);
    return false;
  }
  add_entry(out, "ombrel-worker", AE_IFREG, "#!/bin/sh\n");
  std::string folder;
  for (int n = 0; n < files; ++n) {
    if (n % kFilesPerFolder == 0) {
      folder = fmt::format("sidecar/python/lib/m{:03}", n / kFilesPerFolder);
      add_entry(out, folder + "/", AE_IFDIR, "");
      for (int level = kFlatDepth; level < depth; ++level) {
        folder += "/d";
        add_entry(out, folder + "/", AE_IFDIR, "");
      }
    }
    add_entry(out, fmt::format("{}/f{:03}.py", folder, n % kFilesPerFolder), AE_IFREG, "x");
  }
  const bool closed = archive_write_close(out) == ARCHIVE_OK;
  archive_write_free(out);
  return closed;
}

fs::path fresh_folder(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / fmt::format("{}XXXXXX", prefix)).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Each timed step starts with nothing of the last one left to write back.
void settle(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  ::sync();
}

template <typename F>
Seconds timed(F step) {
  const auto start = std::chrono::steady_clock::now();
  if (!step()) return Seconds(-1);
  return std::chrono::steady_clock::now() - start;
}

// The rounds of one package; its median ratio, or nothing when a round failed.
std::optional<double> compare(const fs::path& work, const fs::path& package, int rounds) {
  // As an install unpacks: the options it gives, with the cap it sets.
  UnpackOptions options;
  options.max_total_bytes = kUnpackedPerPackageByte * kPackageMaxBytes;
  std::vector<double> ratios;
  for (int round = 1; round <= rounds; ++round) {
    ::sync();
    const fs::path ours = fresh_folder(work, "ours-");
    const Seconds unpack = timed([&] {
      const auto done = unpack_package(package, ours, options);
      if (!done) fmt::print(stderr, "unpack failed: {}\n", done.error());
      return done.has_value();
    });
    settle(ours);
    const fs::path theirs = fresh_folder(work, "tar-");
    const Seconds tar = timed([&] {
      core::Command command("tar");
      command.arg("-xzf").arg(package.string()).arg("-C").arg(theirs.string());
      auto child = core::Child::spawn(command);
      if (!child) return false;
      const auto exit = child->wait();
      return exit.has_value() && exit->success();
    });
    settle(theirs);
    if (unpack.count() < 0 || tar.count() < 0) {
      fmt::print(stderr, "round {} failed\n", round);
      return std::nullopt;
    }
    ratios.push_back(unpack / tar);
    fmt::print("  round {}: unpack_package {:.3f} s, tar -xzf {:.3f} s, ratio {:.2f}x\n", round,
               unpack.count(), tar.count(), ratios.back());
  }
  std::ranges::sort(ratios);
  fmt::print(
      "  ratio unpack_package / tar -xzf: median {:.2f}x (least {:.2f}x, most {:.2f}x over {} rounds)\n",
      ratios[ratios.size() / 2], ratios.front(), ratios.back(), ratios.size());
  return ratios[ratios.size() / 2];
}

int run(const Settings& settings) {
  const fs::path work = fresh_folder(settings.dir, "unpack-bench-");
  if (work.empty()) {
    fmt::print(stderr, "can't make a folder in {}\n", settings.dir.string());
    return 1;
  }
  fmt::print("unpacked in {}\n", fs::absolute(work).string());
  struct Package {
    const char* name;
    int depth;
    std::optional<double> median;
  };
  Package packages[] = {{"flat", kFlatDepth, std::nullopt}, {"deep", kDeepDepth, std::nullopt}};
  int status = 0;
  for (auto& p : packages) {
    const fs::path package = work / fmt::format("{}.tar.gz", p.name);
    if (!write_package(package, settings.files, p.depth)) {
      fmt::print(stderr, "can't write the package\n");
      status = 1;
      break;
    }
    fmt::print("{} package: {} one-byte files in {} folders {} levels down, {} bytes\n", p.name,
               settings.files, (settings.files + kFilesPerFolder - 1) / kFilesPerFolder, p.depth,
               fs::file_size(package));
    p.median = compare(work, package, settings.rounds);
    if (!p.median) {
      status = 1;
      break;
    }
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  if (status != 0) return status;
  fmt::print("median ratios: flat {:.2f}x, deep {:.2f}x; goal: at most 3x\n", *packages[0].median,
             *packages[1].median);
  return 0;
}

}  // namespace
}  // namespace ombrel::platform

int main(int argc, char** argv) {
  ombrel::platform::Settings settings;
  if (!ombrel::platform::parse(argc, argv, settings)) {
    fmt::print(stderr, "usage: {} [--files N] [--rounds N] [--dir DIR]\n", argv[0]);
    return 2;
  }
  return ombrel::platform::run(settings);
}
