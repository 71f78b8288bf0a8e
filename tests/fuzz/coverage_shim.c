/* Coverage for libFuzzer from code compiled by g++.
 *
 * g++ offers -fsanitize-coverage=trace-pc (a call at the start of each basic
 * block) and trace-cmp, but not the inline 8-bit counters libFuzzer reads.
 * This file keeps such a counter table itself: each block callback hashes
 * its return address with the previous block's hash (an AFL-style edge)
 * and bumps one counter; the table is registered with libFuzzer at start-up.
 * Collisions only blur coverage a little. Built without instrumentation. */
#include <stddef.h>
#include <stdint.h>

#define kCounters (1u << 18)

static uint8_t counters[kCounters];
/* libFuzzer wants one (pc, flags) pair per counter; the index stands in for
 * the address, which a hashed edge does not have. */
static uintptr_t pc_table[2 * kCounters];
static __thread uintptr_t previous_block;

void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
void __sanitizer_cov_pcs_init(const uintptr_t* start, const uintptr_t* stop);

__attribute__((constructor)) static void registerCounters(void) {
  for (size_t i = 0; i < kCounters; ++i) {
    pc_table[2 * i] = i + 1;
    pc_table[2 * i + 1] = 0;
  }
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kCounters);
}

void __sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  uintptr_t block = (uintptr_t)((pc * 0x9E3779B97F4A7C15ull) >> 40);
  uint8_t* c = &counters[(block ^ previous_block) & (kCounters - 1)];
  if (*c != 255) ++*c;
  previous_block = block >> 1;
}

/* g++'s trace-cmp also reports floating-point comparisons, which libFuzzer
 * has no use for (its runtime does not define these). */
void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
