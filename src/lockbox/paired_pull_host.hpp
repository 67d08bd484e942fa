// The lockbox pull's host as work of one pairing (worker/state/paired_work.hpp): the state it copies has no
// device token once that pairing has ended, its notices pass the work's gate, and every request of the pull
// (and every retry) goes out only while that pairing holds.
//
//   PairedLockboxPullHost host(work, env);
//   lockbox_pull_task(host);
#pragma once

#include "lockbox/pull.hpp"
#include "portal/env.hpp"
#include "worker/state/paired_work.hpp"

namespace ombrel::lockbox {

class PairedLockboxPullHost : public LockboxPullHost {
 public:
  PairedLockboxPullHost(worker::PairedWork work, portal::PortalEnv env)
      : work_(std::move(work)), env_(std::move(env)) {}

  PullState copy_state() override;
  bool add_notices(std::vector<worker::NoticeDraft> drafts) override;
  bool call(const std::function<void(const api::ApiClient&)>& request) override;
  void reverify_device_token(std::string_view call) override;
  void pull_ended() override;
  const portal::PortalEnv& env() override { return env_; }

 private:
  worker::PairedWork work_;
  portal::PortalEnv env_;
};

}  // namespace ombrel::lockbox
