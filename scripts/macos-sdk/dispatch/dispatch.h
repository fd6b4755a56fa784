// dispatch/dispatch.h: the umbrella; it declares nothing itself.
#pragma once

#include <dispatch/base.h>
#include <dispatch/object.h>
#include <dispatch/semaphore.h>
#include <dispatch/time.h>
