// A FIFO queue that costs nothing while empty. std::deque allocates its
// map and a first block as soon as it is built; a connection holds several
// queues per channel, most of them empty for the channel's whole life, and
// a server holds thousands of idle channels.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace base {

template <typename T>
class Queue {
 public:
  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  T& back() { return items_.back(); }
  auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() const { return items_.end(); }

  void push_back(T v) { items_.push_back(std::move(v)); }
  void pop_front() {
    items_[head_] = T();
    ++head_;
    if (head_ == items_.size()) {
      clear();
    } else if (head_ >= 32 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void clear() {
    items_.clear();
    head_ = 0;
    // A queue that once held many items gives the room back when drained.
    if (items_.capacity() > 16) std::vector<T>().swap(items_);
  }

 private:
  std::vector<T> items_;
  size_t head_ = 0;
};

}  // namespace base
