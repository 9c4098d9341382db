#pragma once

#include <cstdint>

// Seeds for the generators that need only differ from run to run and from
// call to call (the order in which maps are gone through, the names of
// temporary files), none of them a secret. They never wait for the
// kernel's entropy pool: early in a boot, on a machine without a hardware
// generator, that pool can take a second or more to be ready, and a stage
// over plain HTTP needs nothing from it. TLS keeps its own, properly seeded
// generator.
namespace nextboot {

// The kernel's random bytes when it hands them out at once, else
// startSeed(). Each call gives another value.
uint64_t quickSeed() noexcept;

// Derived from the random bytes the kernel gives every program at its
// start (through a one-way mix, since the C library's guards come from the
// same bytes), the clock, the process and a count of calls. Each call
// gives another value. No system call but the clock's.
uint64_t startSeed() noexcept;

}  // namespace nextboot
