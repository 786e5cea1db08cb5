#pragma once
// The command, acknowledgement and reply channels of the hotkey threads: base channels with a
// capacity, so a sender waits while the thread has not taken the previous value.
#include "kestavion_base/channel.hpp"

#include <cstddef>
#include <utility>

namespace kestavion_hotkey {

template <class T>
using BoundedSender = kestavion_base::Sender<T>;
template <class T>
using BoundedReceiver = kestavion_base::Receiver<T>;

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity) {
  return kestavion_base::make_channel<T>(capacity == 0 ? 1 : capacity);
}

}  // namespace kestavion_hotkey
