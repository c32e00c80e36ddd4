/*
 * Converts RGBA pixels to sRGB in place. The two entry points differ only in where the source
 * profile comes from: one builds Display P3 from constants, the other parses embedded ICC bytes.
 * Both hand it to convert, which runs the lcms2 transform. Each call has its own Context, declared
 * before its profiles so that they are closed before the context is deleted.
 */
#include "colour.h"

#include <lcms2.h>

#include <string>

namespace kest_media {

namespace {

// One lcms2 context a conversion, so that its error text stays with the call.
struct Context {
  std::string error;
  cmsContext ctx = nullptr;
  Context() {
    // lcms2 keeps this pointer and the log handler writes through it, so a Context must stay at
    // its address while in use.
    ctx = cmsCreateContext(nullptr, this);
    cmsSetLogErrorHandlerTHR(ctx, [](cmsContext c, cmsUInt32Number, const char* text) {
      static_cast<Context*>(cmsGetContextUserData(c))->error = text ? text : "";
    });
  }
  ~Context() { cmsDeleteContext(ctx); }
  kest::Error failure(const char* what) const {
    return kest::Error(std::string(what) + (error.empty() ? "" : ": " + error));
  }
};

struct Profile {
  cmsHPROFILE p = nullptr;
  ~Profile() {
    if (p) cmsCloseProfile(p);
  }
};

kest::Result<void> convert(Context& c, cmsHPROFILE source, Picture& rgba) {
  // The transform below reads the source as RGBA, so a grey or CMYK profile has to be turned away
  // first.
  if (cmsGetColorSpace(source) != cmsSigRgbData) return kest::fail("unsupported ICC color space");
  Profile srgb{cmsCreate_sRGBProfileTHR(c.ctx)};
  if (!srgb.p) return kest::fail(c.failure("cannot build the sRGB profile"));
  cmsHTRANSFORM t =
      cmsCreateTransformTHR(c.ctx, source, TYPE_RGBA_8, srgb.p, TYPE_RGBA_8, INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA);
  if (!t) return kest::fail(c.failure("cannot convert the colour profile"));
  // Input and output are the same buffer, which works because both sides use the same four-byte
  // pixel format.
  cmsDoTransform(t, rgba.pixels.data(), rgba.pixels.data(), static_cast<cmsUInt32Number>(rgba.width * rgba.height));
  cmsDeleteTransform(t);
  return {};
}

}  // namespace

kest::Result<void> convert_display_p3(Picture& rgba) {
  Context c;
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  // Parameters of lcms2 curve type 4: (a*X + b)^2.4 from X = 0.04045 upwards and X / 12.92 below.
  // X = 1 gives (1.055 / 1.055)^2.4 = 1.
  const cmsFloat64Number srgb_curve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(c.ctx, 4, srgb_curve);
  if (!curve) return kest::fail(c.failure("cannot build the Display P3 curve"));
  cmsToneCurve* curves[3] = {curve, curve, curve};
  Profile p3{cmsCreateRGBProfileTHR(c.ctx, &white, &primaries, curves)};
  cmsFreeToneCurve(curve);
  if (!p3.p) return kest::fail(c.failure("cannot build the Display P3 profile"));
  return convert(c, p3.p, rgba);
}

kest::Result<void> convert_icc(Picture& rgba, std::span<const uint8_t> icc) {
  Context c;
  Profile source{cmsOpenProfileFromMemTHR(c.ctx, icc.data(), static_cast<cmsUInt32Number>(icc.size()))};
  if (!source.p) return kest::fail(c.failure("the ICC profile cannot be read"));
  return convert(c, source.p, rgba);
}

}  // namespace kest_media
