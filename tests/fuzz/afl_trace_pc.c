// gcc's -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at the start of
// every basic block of the instrumented code. afl-fuzz wants edges, as its own
// compilers record them: the block's place, hashed, combined with the previous
// block's in its shared map. afl's run-time (afl-compiler-rt.o) maps that memory and
// runs the fork server; its comparison hooks serve gcc's trace-cmp as they are.

#include <stdint.h>

extern uint8_t* __afl_area_ptr;
extern uint32_t __afl_map_size;

static __thread uintptr_t previous_block;

#define QB_UNTRACED __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined")))

QB_UNTRACED void __sanitizer_cov_trace_pc(void) {
  const uintptr_t place = (uintptr_t)__builtin_return_address(0);
  // Fibonacci hashing spreads nearby addresses over the whole map.
  const uintptr_t block = (uintptr_t)(((uint64_t)place * 0x9E3779B97F4A7C15ull) >> 48);
  const uintptr_t edge = (block ^ previous_block) & (__afl_map_size - 1);
  // Saturating, as afl's own counters never wrap to zero.
  uint8_t* counter = &__afl_area_ptr[edge];
  *counter += (uint8_t)(*counter != 255);
  previous_block = block >> 1;
}

// gcc also traces floating-point comparisons, which afl's run-time does not take.
QB_UNTRACED void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
QB_UNTRACED void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
