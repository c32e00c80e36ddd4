/*
 * Computes a cosine with fixed polynomials, so that up to about 2^19 * pi/2 the result does not
 * rest on the platform's std::cos. fdlibm_cos sends arguments up to pi/4 straight to kernel_cos.
 * Larger ones go through rem_pio2, which returns a remainder in two parts and a quadrant number,
 * and the quadrant picks the kernel and the sign. The order of the floating-point operations is
 * part of the result, so rearranging an expression can change its last bits.
 */
#include "js_math.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace kest_media {

namespace {

// Holds the sign, the exponent and the top 20 mantissa bits. With the sign masked off, comparing
// these words as integers orders the magnitudes.
int32_t high_word(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, 8);
  return static_cast<int32_t>(bits >> 32);
}

double with_words(uint32_t high, uint32_t low) {
  const uint64_t bits = uint64_t{high} << 32 | low;
  double x;
  std::memcpy(&x, &bits, 8);
  return x;
}

// Cosine of x + y for a magnitude up to about pi/4, where y is the small tail that x could not
// hold.
double kernel_cos(double x, double y) {
  constexpr double C1 = 4.16666666666666019037e-02, C2 = -1.38888888888741095749e-03,
                   C3 = 2.48015872894767294178e-05, C4 = -2.75573143513906633035e-07,
                   C5 = 2.08757232129817482790e-09, C6 = -1.13596475577881948265e-11;
  const int32_t ix = high_word(x) & 0x7fffffff;
  // Below 2^-27 the term x * x / 2 is too small to change 1.0.
  if (ix < 0x3e400000 && static_cast<int>(x) == 0) return 1.0;
  const double z = x * x;
  const double r = z * (C1 + z * (C2 + z * (C3 + z * (C4 + z * (C5 + z * C6)))));
  if (ix < 0x3fd33333) return 1.0 - (0.5 * z - (z * r - x * y));
  // Takes off about x / 4 so that 1 - qx is exact and less is lost in the subtraction. For x =
  // 0.5, lowering the exponent by two gives qx = 0.125, so a = 0.875 and hz = 0.125 - 0.125 = 0.
  const double qx = ix > 0x3fe90000 ? 0.28125 : with_words(static_cast<uint32_t>(ix - 0x00200000), 0);
  const double hz = 0.5 * z - qx;
  const double a = 1.0 - qx;
  return a - (hz - (z * r - x * y));
}

double kernel_sin(double x, double y) {
  constexpr double S1 = -1.66666666666666324348e-01, S2 = 8.33333333332248946124e-03,
                   S3 = -1.98412698298579493134e-04, S4 = 2.75573137070700676789e-06,
                   S5 = -2.50507602534068634195e-08, S6 = 1.58969099521155010221e-10;
  const int32_t ix = high_word(x) & 0x7fffffff;
  if (ix < 0x3e400000 && static_cast<int>(x) == 0) return x;
  const double z = x * x;
  const double v = z * x;
  const double r = S2 + z * (S3 + z * (S4 + z * (S5 + z * S6)));
  return x - ((z * (0.5 * y - v * r) - y) - v * S1);
}

constexpr int32_t kNPio2High[32] = {
    0x3FF921FB, 0x400921FB, 0x4012D97C, 0x401921FB, 0x401F6A7A, 0x4022D97C, 0x4025FDBB, 0x402921FB,
    0x402C463A, 0x402F6A7A, 0x4031475C, 0x4032D97C, 0x40346B9C, 0x4035FDBB, 0x40378FDB, 0x403921FB,
    0x403AB41B, 0x403C463A, 0x403DD85A, 0x403F6A7A, 0x40407E4C, 0x4041475C, 0x4042106C, 0x4042D97C,
    0x4043A28C, 0x40446B9C, 0x404534AC, 0x4045FDBB, 0x4046C6CB, 0x40478FDB, 0x404858EB, 0x404921FB,
};

// x reduced by a multiple n of pi/2 into y[0] + y[1]; returns n. Arguments up to
// 2^19 x pi/2 only, which is all ThumbHash needs.
int rem_pio2(double x, double* y) {
  constexpr double invpio2 = 6.36619772367581382433e-01, pio2_1 = 1.57079632673412561417e+00,
                   pio2_1t = 6.07710050650619224932e-11, pio2_2 = 6.07710050630396597660e-11,
                   pio2_2t = 2.02226624879595063154e-21, pio2_3 = 2.02226624871116645580e-21,
                   pio2_3t = 8.47842766036889956997e-32;
  const int32_t hx = high_word(x);
  const int32_t ix = hx & 0x7fffffff;
  // Below about 3*pi/4 a single step of pi/2 is enough, so n is 1 or -1.
  if (ix < 0x4002d97c) {
    if (hx > 0) {
      double z = x - pio2_1;
      // Right next to pi/2 the leading bits cancel, so a further part of pi/2 is subtracted to
      // keep the remainder accurate.
      if (ix != 0x3ff921fb) {
        y[0] = z - pio2_1t;
        y[1] = (z - y[0]) - pio2_1t;
      } else {
        z -= pio2_2;
        y[0] = z - pio2_2t;
        y[1] = (z - y[0]) - pio2_2t;
      }
      return 1;
    }
    double z = x + pio2_1;
    if (ix != 0x3ff921fb) {
      y[0] = z + pio2_1t;
      y[1] = (z - y[0]) + pio2_1t;
    } else {
      z += pio2_2;
      y[0] = z + pio2_2t;
      y[1] = (z - y[0]) + pio2_2t;
    }
    return -1;
  }
  double t = std::fabs(x);
  // Rounds to the nearest multiple: for x = 10, 6.366 + 0.5 truncates to n = 6 and leaves about
  // 0.575.
  const int32_t n = static_cast<int32_t>(t * invpio2 + 0.5);
  const double fn = n;
  double r = t - fn * pio2_1;
  double w = fn * pio2_1t;
  // If the high word differs from that of n * pi/2, little cancels and one step is enough. n is at
  // least 2 here, so the index is valid.
  if (n < 32 && ix != kNPio2High[n - 1]) {
    y[0] = r - w;
  } else {
    const int32_t j = ix >> 20;
    y[0] = r - w;
    // The drop in exponent tells how many bits cancelled; more than 16 calls for a second part of
    // pi/2 and more than 49 for a third.
    int32_t i = j - ((high_word(y[0]) >> 20) & 0x7ff);
    if (i > 16) {
      t = r;
      w = fn * pio2_2;
      r = t - w;
      w = fn * pio2_2t - ((t - r) - w);
      y[0] = r - w;
      i = j - ((high_word(y[0]) >> 20) & 0x7ff);
      if (i > 49) {
        t = r;
        w = fn * pio2_3;
        r = t - w;
        w = fn * pio2_3t - ((t - r) - w);
        y[0] = r - w;
      }
    }
  }
  y[1] = (r - y[0]) - w;
  // The reduction worked on the magnitude, so a negative x flips both parts and n.
  if (hx < 0) {
    y[0] = -y[0];
    y[1] = -y[1];
    return -n;
  }
  return n;
}

}  // namespace

double fdlibm_cos(double x) {
  const int32_t ix = high_word(x) & 0x7fffffff;
  if (ix <= 0x3fe921fb) return kernel_cos(x, 0.0);
  // Infinity and NaN both give NaN.
  if (ix >= 0x7ff00000) return x - x;
  if (ix > 0x413921fb) return std::cos(x);  // beyond the reduction written here
  double y[2];
  const int n = rem_pio2(x, y);
  // The low two bits give the quadrant for negative n too: -1 & 3 is 3. For x = 10, 6 & 3 is 2, so
  // the result is -cos(0.575), about -0.839.
  switch (n & 3) {
    case 0: return kernel_cos(y[0], y[1]);
    case 1: return -kernel_sin(y[0], y[1]);
    case 2: return -kernel_cos(y[0], y[1]);
    default: return kernel_sin(y[0], y[1]);
  }
}

}  // namespace kest_media
