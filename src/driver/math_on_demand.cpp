// The C math library, loaded only if one of its functions is called.
//
// The graphics library, linked into the program, calls three of its
// functions (sqrt, fmod and sincos) from drawing code that the program
// never runs: rotated sprites, arcs and splines, kept by the library's tables
// of drawing functions, and a colour-space conversion. Loading the shared
// math library for them took about 0.1 ms of every run (its mapping, its
// relocations and its choice of each function's variant for the CPU), a
// tenth of a small run's own work. The program is linked so that the
// library's calls come here instead (the linker's --wrap), and the math
// library is loaded, and the call passed on to its own function, the first
// time one is made.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The math library's function of that name; a process without it ends, as
// one without the library at all would not have started.
void *math_function(const char *name) {
  static void *const library = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  void *function = library != nullptr ? dlsym(library, name) : nullptr;
  if (function == nullptr) {
    (void)std::fprintf(stderr, "brundal: the C math library's %s cannot be loaded\n", name);
    std::abort();
  }
  return function;
}

template <typename F>
F loaded(const char *name) {
  return reinterpret_cast<F>(math_function(name));
}

}  // namespace

// The names the linker gives the wrapped functions (--wrap).
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {

double __wrap_sqrt(double x) {
  static const auto f = loaded<double (*)(double)>("sqrt");
  return f(x);
}

double __wrap_fmod(double x, double y) {
  static const auto f = loaded<double (*)(double, double)>("fmod");
  return f(x, y);
}

void __wrap_sincos(double x, double *sine, double *cosine) {
  static const auto f = loaded<void (*)(double, double *, double *)>("sincos");
  f(x, sine, cosine);
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier)
