// The converters' inner loops built for the processor they run on. The 32-bit
// x86 program is built for any x86 processor, so the compiler gives its loops
// no vector instructions: there each loop is built a second time for SSE2,
// which that build takes where the processor has it. Elsewhere (64-bit x86
// has SSE2 always) the one build is all.
#pragma once

#if defined(__i386__)

/// True where the processor has SSE2.
inline bool has_sse2() {
  static const bool has = __builtin_cpu_supports("sse2");
  return has;
}

/// `f` built for SSE2, with all that it calls built into it. Windows aligns
/// a thread's stack to 4 bytes only, SSE2's spills need 16: it is realigned.
template <auto f, class... Args>
__attribute__((target("sse2"), flatten, force_align_arg_pointer)) auto with_sse2(Args... args) {
  return f(args...);
}

/// Calls `f`, in its SSE2 build where the processor has SSE2.
template <auto f, class... Args>
auto best_build(Args... args) {
  return has_sse2() ? with_sse2<f>(args...) : f(args...);
}

#else

template <auto f, class... Args>
auto best_build(Args... args) {
  return f(args...);
}

#endif
