// A stop raised as soon as either of two others is: a call that ends with its task or with the pairing it
// belongs to, whichever comes first.
#pragma once

#include <stop_token>

namespace ombrel::core {

class EitherStop {
 public:
  EitherStop(const std::stop_token& first, const std::stop_token& second)
      : first_(first, Raise{&source_}), second_(second, Raise{&source_}) {}
  // The callbacks point into it.
  EitherStop(const EitherStop&) = delete;
  EitherStop& operator=(const EitherStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Raise {
    std::stop_source* source;
    void operator()() const noexcept { source->request_stop(); }
  };

  std::stop_source source_;
  std::stop_callback<Raise> first_;
  std::stop_callback<Raise> second_;
};

}  // namespace ombrel::core
