// How the library's exports are declared: C linkage, the C calling convention of the
// public header, and visible from the shared library; the export list (Tarnok.exports)
// then picks the names that leave it. On Windows the .def made from that list exports them.
#pragma once

#include "Tarnok.h"

#define TARNOK_EXPORT TARNOK_API
