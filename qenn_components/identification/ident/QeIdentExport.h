// Symbol visibility of the identification library libqemo_ident.so.
//
// The library is built with hidden default visibility; QENN_IDENT_API marks
// the classes and functions hosts may link against.
#pragma once

#define QENN_IDENT_API __attribute__((visibility("default")))
