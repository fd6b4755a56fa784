// CoreAudio/CoreAudioTypes.h: since the types got a framework of their own,
// this only includes it.
#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>
