// The measuring rule of the C++ benchmark programs, as bench/benchkit.py has it for Python: the
// candidate and its reference run in turns, in many short rounds (a fraction of a millisecond
// each, the order turning from round to round), and a ratio is the median of the per-round
// ratios, wall and CPU time alike. A slow stretch of a shared machine then falls on both sides of
// a round, or on a few rounds the median drops; two figures taken a second apart would each
// follow whatever state the machine was in at their own time.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace benchkit {

inline double cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

inline double wall_ns() {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Nanoseconds per call of f(i), wall and CPU, over one round of n calls.
struct Round {
  double wall;
  double cpu;
};

template <class F>
Round round(F& f, long n) {
  const double c0 = cpu_ns();
  const double t0 = wall_ns();
  for (long i = 0; i < n; ++i) f(static_cast<int>(i));
  const double t1 = wall_ns();
  const double c1 = cpu_ns();
  return {(t1 - t0) / static_cast<double>(n), (c1 - c0) / static_cast<double>(n)};
}

// How many calls fill about `target_ns`.
template <class F>
long calls_for(F& f, double target_ns) {
  for (int i = 0; i < 64; ++i) f(i);  // first calls: cold caches, first allocations
  long n = 1;
  for (;;) {
    const double t0 = wall_ns();
    for (long i = 0; i < n; ++i) f(static_cast<int>(i));
    const double dt = wall_ns() - t0;
    if (dt >= target_ns / 8 || n >= (1L << 26)) return std::max(1L, static_cast<long>(n * target_ns / std::max(dt, 1.0)));
    n *= 2;
  }
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t k = v.size();
  return k == 0 ? 0.0 : (k % 2 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) / 2);
}

// Medians of a candidate and its reference (ns per call) and of their per-round ratios.
struct Pair {
  double ours;
  double ref;
  double ratio;      // ours / ref, wall
  double cpu_ratio;  // ours / ref, CPU
};

template <class A, class B>
Pair pair(A&& ours, B&& ref, int rounds, double round_ns = 200e3) {
  const long na = calls_for(ours, round_ns);
  const long nb = calls_for(ref, round_ns);
  std::vector<double> wa, wb, r, rc;
  for (int k = 0; k < rounds; ++k) {
    Round a{}, b{};
    if (k % 2) {
      b = round(ref, nb);
      a = round(ours, na);
    } else {
      a = round(ours, na);
      b = round(ref, nb);
    }
    wa.push_back(a.wall);
    wb.push_back(b.wall);
    r.push_back(a.wall / b.wall);
    rc.push_back(a.cpu / std::max(b.cpu, 1e-9));
  }
  return {median(wa), median(wb), median(r), median(rc)};
}

// The rounds a program makes: `--rounds N` on its command line, else `fallback`.
inline int rounds_arg(int argc, char** argv, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) return std::max(1, std::atoi(argv[i + 1]));
  return fallback;
}

}  // namespace benchkit
