// Whether the panel page has drawn its first view yet, and the show that waits for it. A panel shown before
// its page has drawn is an empty box; a show asked for that early waits for the page's first height report
// (the page measures the screen it drew), however long that takes, unless its page is lost meanwhile.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "app/runtime.hpp"

namespace ombrel::app {

class FirstViewGate {
 public:
  // What a request to show the panel does now.
  enum class Show : std::uint8_t {
    Now,             // the page has drawn: show it at once
    WaitFromNow,     // the first request before the page drew: start the watch of this wait
    AlreadyWaiting,  // a show already waits; it covers this request too
  };

  struct Request {
    Show show;
    std::uint64_t wait;  // the number of the wait that covers the request (with WaitFromNow, AlreadyWaiting)
  };

  Request request_show();
  // The task that watches the page for wait `number`; dropped (cancelled) when that wait has already ended.
  void keep_watch(std::uint64_t number, TaskHandle watch);
  // The page reported its first view: whether a show was waiting (it is now due; the watch is dropped).
  bool page_drawn();
  // The page of wait `number` is lost (it will not draw): whether that wait was still open (it is now due).
  bool page_lost(std::uint64_t number);
  // The waiting show is no longer wanted.
  void call_off();
  bool has_drawn() const;

 private:
  // Ends the open wait, if any: whether there was one.
  bool end_wait();

  mutable std::mutex mutex_;
  bool drawn_ = false;
  bool waiting_ = false;
  std::uint64_t wait_number_ = 0;
  std::optional<TaskHandle> watch_;
};

}  // namespace ombrel::app
