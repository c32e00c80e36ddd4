// Included first in every file that sees protobuf in the thread sanitizer build.
// Debian's protobuf library is built without the sanitizer, and its map fields are
// larger when their header is read with it: the header is read here as the library
// was built, so that the layouts agree. The standard library's settings are read
// first, with the sanitizer, so that its shared pointers stay visible to it.
#pragma once
#ifdef __SANITIZE_THREAD__
#include <cstddef>
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#define __SANITIZE_THREAD__ 1
#endif
