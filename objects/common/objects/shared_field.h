// Relaxed access to a plain field that a message handler writes and the
// audio thread reads (or the other way round): no tearing, no ordering.
#pragma once

#include <atomic>

namespace mote {

template <class T>
T shared_load(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
template <class T>
void shared_store(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

}  // namespace mote
