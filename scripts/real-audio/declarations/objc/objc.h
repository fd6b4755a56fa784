// objc/objc.h: Class, BOOL and its two values.
#pragma once

typedef struct objc_class* Class;
typedef signed char BOOL;
#define YES ((BOOL)1)
#define NO ((BOOL)0)
#define nil nullptr
