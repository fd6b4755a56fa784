// dispatch/base.h: what every dispatch header builds on.
#pragma once

#include <stddef.h>
#include <stdint.h>
