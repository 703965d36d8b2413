// Byte counts in the units of samples, alerts and listings: a KB is 1024 bytes, an MB 1024² and
// a GB 1024³. A count becomes a double and is multiplied by 1/1024 once per step, one step after
// the other, so results match to the last bit wherever they are computed.
#pragma once

#include <cstdint>

namespace luma {

inline constexpr double kPerKiB = 1.0 / 1024;  // 0.0009765625

inline double bytesToMB(uint64_t bytes) { return static_cast<double>(bytes) * kPerKiB * kPerKiB; }
inline double bytesToGB(uint64_t bytes) { return static_cast<double>(bytes) * kPerKiB * kPerKiB * kPerKiB; }

}  // namespace luma
