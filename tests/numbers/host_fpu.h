// SPDX-License-Identifier: MIT
#ifndef KESTROVA_TESTS_NUMBERS_HOST_FPU_H_
#define KESTROVA_TESTS_NUMBERS_HOST_FPU_H_

#include <cfenv>
#include <cstdint>

namespace kestrova {

// Puts the host floating-point unit into an unusual mode for the lifetime of
// the object: rounding upwards everywhere and, on x86, x87 precision cut to 53
// bits. Code that must not depend on the host's mode gives the same answers.
class HostFpuMode {
 public:
  HostFpuMode() {
    std::fegetenv(&saved_);
    std::fesetround(FE_UPWARD);
#if defined(__i386__) || defined(__x86_64__)
    std::uint16_t control;
    __asm__ volatile("fnstcw %0" : "=m"(control));
    control = static_cast<std::uint16_t>((control & ~0x0300) | 0x0200);  // 53-bit precision
    __asm__ volatile("fldcw %0" : : "m"(control));
#endif
  }
  ~HostFpuMode() { std::fesetenv(&saved_); }
  HostFpuMode(const HostFpuMode&) = delete;
  HostFpuMode& operator=(const HostFpuMode&) = delete;

 private:
  std::fenv_t saved_;
};

}  // namespace kestrova

#endif  // KESTROVA_TESTS_NUMBERS_HOST_FPU_H_
