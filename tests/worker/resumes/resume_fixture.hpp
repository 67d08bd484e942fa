// The résumé tasks against the fake backend: a worker state with a device token and a publishable key, a
// host that records pushes and started uploads, the fake file dialog, a private work root in the scratch
// folder, and helpers for résumé files, kit rows and the storage routes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/backend_paths.hpp"
#include "fakes/platform/fake_services.hpp"
#include "support/intake_fixture.hpp"
#include "worker/intake/needs_you_refresh.hpp"
#include "worker/resumes/host.hpp"
#include "worker/resumes/requeue_sweep.hpp"

namespace ombrel::worker::testing {

class TestResumeHost final : public ResumeHost {
 public:
  TestResumeHost(core::Guarded<WorkerState>& state, std::filesystem::path root)
      : state_(state), root_(std::move(root)) {}

  core::Guarded<WorkerState>& state() override { return state_; }
  std::filesystem::path work_root() override { return root_; }
  void push_state() override { ++pushes; }
  platform::FileDialog& file_dialog() override { return dialog; }
  void start_upload(const PairedWork&, ResumeUploadJob job) override {
    std::scoped_lock lock(mutex_);
    uploads_.push_back(std::move(job));
  }
  void requeue_resume_parks(const PairedWork& work) override {
    worker::requeue_resume_parks(work, refresh_needs_you_list);
  }
  std::stop_token stop_token() override { return stop.get_token(); }

  std::vector<ResumeUploadJob> uploads() const {
    std::scoped_lock lock(mutex_);
    return uploads_;
  }

  std::atomic<int> pushes{0};
  platform::fakes::FakeFileDialog dialog;
  std::stop_source stop;

 private:
  core::Guarded<WorkerState>& state_;
  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::vector<ResumeUploadJob> uploads_;
};

class ResumeFixture : public IntakeFixture {
 protected:
  ResumeFixture() {
    auto api = client();
    api.anon_key = std::string(kAnonKey);
    state()->api = api;
  }

  std::filesystem::path resumes() const { return scratch_ / "resumes"; }
  std::filesystem::path work_root() const { return scratch_ / "work"; }

  // A file in DATA/resumes.
  std::filesystem::path put_file(const std::string& name, std::string_view content) {
    ombrel::testing::write_text(resumes() / name, content);
    return resumes() / name;
  }

  static std::string sha_of(std::string_view content) {
    ombrel::testing::ScratchDir dir;
    ombrel::testing::write_text(dir / "f", content);
    return file_sha256_hex(dir / "f").value();
  }

  static records::ResumeRendition kit_row(std::string id, std::string sha256, std::int64_t version = 1) {
    records::ResumeRendition row;
    row.id = std::move(id);
    row.name = row.id + ".pdf";
    row.version = version;
    row.sha256 = std::move(sha256);
    row.format = "pdf";
    return row;
  }

  // The body of the last request to the edge function, as JSON.
  nlohmann::json last_body(std::string_view function) const {
    const auto sent = backend_.requests_to(api::edge_path(function));
    EXPECT_FALSE(sent.empty()) << function;
    return sent.empty() ? nlohmann::json() : nlohmann::json::parse(sent.back().body);
  }
  // The keys of a JSON object in the order they were sent.
  static std::vector<std::string> key_order(std::string_view body) {
    std::vector<std::string> keys;
    const auto parsed = nlohmann::ordered_json::parse(body);
    for (const auto& item : parsed.items()) keys.push_back(item.key());
    return keys;
  }

  // No request to storage carried a credential other than the publishable key.
  void expect_storage_sent_only_the_key() const {
    for (const auto& request : backend_.requests()) {
      if (!request.path.starts_with(api::kStoragePrefix)) continue;
      EXPECT_EQ(request.header("apikey"), std::string(kAnonKey)) << request.path;
      EXPECT_FALSE(request.has_header("Authorization")) << request.path;
      EXPECT_FALSE(request.has_header("X-Ombrel-Device-Token")) << request.path;
    }
  }

  std::vector<std::string> work_folders() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(work_root(), ec))
      names.push_back(entry.path().filename());
    return names;
  }

  TestResumeHost host_{*state_, work_root()};
};

}  // namespace ombrel::worker::testing
