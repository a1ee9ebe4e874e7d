// Symbol visibility of the state-space library libqemo_control.so.
//
// The library is built with hidden default visibility; QENN_CONTROL_API
// marks the classes hosts may link against.
#pragma once

#define QENN_CONTROL_API __attribute__((visibility("default")))
