// A queue between two threads: Push never blocks, Pop waits for an item or
// for Close. After Close, Pop still hands out what was pushed before and
// then returns false. Any number of threads may push and pop.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace qenn_tool {

template <class T>
class Channel {
 public:
  void Push(T item) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_items.push_back(std::move(item));
    }
    m_ready.notify_one();
  }

  // The next item into item; false once the channel is closed and empty.
  bool Pop(T& item) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_ready.wait(lock, [&] { return !m_items.empty() || m_closed; });
    if (m_items.empty()) return false;
    item = std::move(m_items.front());
    m_items.pop_front();
    return true;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_closed = true;
    }
    m_ready.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<T> m_items;
  bool m_closed = false;
};

}  // namespace qenn_tool
