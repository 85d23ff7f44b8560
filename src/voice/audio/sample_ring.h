#pragma once

// A queue of float samples with an upper bound: when it is full, a new
// sample pushes the oldest one out. Its storage grows up to the bound and is
// then reused, so a full ring allocates nothing.

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace voice {

class SampleRing {
 public:
  // Room for `initial` samples at first, never more than `bound` samples.
  explicit SampleRing(std::size_t bound, std::size_t initial = 0)
      : storage_(std::min(initial, bound)), bound_(bound) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t bound() const { return bound_; }

  // Appends `sample`; when the ring already holds `bound` samples, its
  // oldest one is dropped first.
  void push_dropping_oldest(float sample) {
    if (bound_ == 0) return;
    if (size_ >= bound_) pop_front();
    if (size_ == storage_.size()) grow();
    storage_[(head_ + size_) % storage_.size()] = sample;
    ++size_;
  }

  // Removes and gives the oldest sample; only when not empty.
  float pop_front() {
    const float sample = storage_[head_];
    head_ = (head_ + 1) % storage_.size();
    --size_;
    return sample;
  }

  // Drops the oldest samples until at most `count` are left.
  void keep_newest(std::size_t count) {
    if (size_ <= count) return;
    head_ = (head_ + (size_ - count)) % storage_.size();
    size_ = count;
  }

  // Moves the oldest out.size() samples into `out`, oldest first; only when
  // that many are waiting.
  void pop_front(std::span<float> out) {
    for (float& sample : out) sample = pop_front();
  }

 private:
  void grow() {
    std::vector<float> larger(std::min(bound_, std::max<std::size_t>(storage_.size() * 2, 1024)));
    for (std::size_t i = 0; i < size_; ++i) larger[i] = storage_[(head_ + i) % storage_.size()];
    storage_ = std::move(larger);
    head_ = 0;
  }

  std::vector<float> storage_;
  std::size_t bound_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace voice
