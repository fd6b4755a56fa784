// CoreAudioTypes/CoreAudioTypes.h: the umbrella of the types framework.
#pragma once

#include <CoreAudioTypes/CoreAudioBaseTypes.h>
