// Runs the independent Python sealer (tests/fixtures/lockbox_sealer.py) and reads its boxes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lockbox/sealed_box.hpp"
#include "support/scratch.hpp"

namespace ombrel::lockbox::testing {

// Debian's interpreter carries python3-cryptography; another one on the PATH may not.
inline std::string python_interpreter() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

inline BoxRow box_from_json(const nlohmann::json& row) {
  BoxRow box;
  box.box_id = row.at("box_id");
  box.device_id = row.at("device_id");
  box.key_id = row.at("key_id");
  box.host = row.at("host");
  box.enc = row.at("enc");
  box.ct = row.at("ct");
  if (row.contains("origin") && !row["origin"].is_null()) box.origin = row["origin"].get<std::string>();
  box.iat = row.at("iat");
  box.exp = row.at("exp");
  return box;
}

// The request as the sealer documents it; the answer as JSON rows, in request order.
inline nlohmann::json seal_json(const nlohmann::json& request) {
  const ombrel::testing::ScratchDir dir;
  const auto request_path = dir / "request.json";
  ombrel::testing::write_text(request_path, request.dump());
  const std::string command = python_interpreter() +
                              " " OMBREL_TEST_SOURCE_DIR "/fixtures/lockbox_sealer.py < " +
                              request_path.string();
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    const int status = ::pclose(pipe);
    if (status != 0) throw std::runtime_error("the sealer failed");
  }
  return nlohmann::json::parse(output);
}

inline std::vector<BoxRow> seal(const nlohmann::json& request) {
  std::vector<BoxRow> boxes;
  for (const auto& row : seal_json(request)) boxes.push_back(box_from_json(row));
  return boxes;
}

}  // namespace ombrel::lockbox::testing
