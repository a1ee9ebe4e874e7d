// Symbol visibility of the runtime library.
//
// The library is built with hidden default visibility; QENN_API marks what
// hosts may link against: the public classes, free operators and the few
// platform calls that the header-only containers make from host code.
#pragma once

#define QENN_API __attribute__((visibility("default")))
