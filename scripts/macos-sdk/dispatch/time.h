// dispatch/time.h: dispatch time.
#pragma once

#include <dispatch/base.h>

typedef uint64_t dispatch_time_t;
#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)

extern "C" dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
