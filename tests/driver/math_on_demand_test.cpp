// The math functions the graphics library calls, passed on to the math
// library once it is loaded: the same answers as its own functions, called
// here directly (this suite links it), on values that exercise each one's
// special cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#if defined(BRUNDAL_MATH_ON_DEMAND)

// The names the linker gives the wrapped functions (--wrap).
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
double __wrap_sqrt(double x);
double __wrap_fmod(double x, double y);
void __wrap_sincos(double x, double *sine, double *cosine);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

// Equal to the bit, NaNs of either sign equal to each other.
bool same(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(MathOnDemand, GivesTheMathLibrarysAnswers) {
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {0.0, -0.0, 1.0, 2.0, 0.5, -3.75, 1e-310, 1e300, 3.141592653589793,
                           1e22, -inf, inf, std::numeric_limits<double>::quiet_NaN()};
  for (const double x : values) {
    EXPECT_TRUE(same(__wrap_sqrt(x), std::sqrt(x))) << "sqrt(" << x << ")";
    double sine = 0, cosine = 0;
    __wrap_sincos(x, &sine, &cosine);
    EXPECT_TRUE(same(sine, std::sin(x))) << "sin(" << x << ")";
    EXPECT_TRUE(same(cosine, std::cos(x))) << "cos(" << x << ")";
    for (const double y : values)
      EXPECT_TRUE(same(__wrap_fmod(x, y), std::fmod(x, y))) << "fmod(" << x << ", " << y << ")";
  }
}

}  // namespace

#endif
