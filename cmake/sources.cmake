# The tool's sources, by what they are built for: the core every build has,
# and each audio backend's own. CMakeLists.txt builds from these lists, and
# scripts/macos-compile-check.sh compiles the Core Audio build's off a Mac
# (cmake -DBACKEND=coreaudio -P cmake/sources.cmake prints them).
set(LOOPWIRE_CORE_SOURCES
  app/capture/align.cpp
  app/capture/backends.cpp
  app/capture/convert.cpp
  app/capture/core.cpp
  app/capture/options.cpp
  app/capture/supervisor.cpp
  app/capture/mixer.cpp
  app/capture/wav.cpp
  app/capture/writer.cpp
  app/dispatch.cpp
  app/reply.cpp)
# The writer's wakeup is the platform's own semaphore, whatever the audio;
# the main thread's wake, stop and files are the platform's too.
set(LOOPWIRE_WAKEUP_APPLE_SOURCES audio/wakeup_apple.cpp)
set(LOOPWIRE_WAKEUP_POSIX_SOURCES audio/wakeup_posix.cpp)
set(LOOPWIRE_WAKEUP_WINDOWS_SOURCES audio/wakeup_windows.cpp)
set(LOOPWIRE_PLATFORM_POSIX_SOURCES app/capture/platform_posix.cpp)
set(LOOPWIRE_PLATFORM_WINDOWS_SOURCES app/capture/platform_windows.cpp)
# Core Audio and the simulated audio system answer the same calls.
set(LOOPWIRE_HAL_SOURCES
  app/capture/tap_source.cpp app/capture/mic_source.cpp app/check.cpp app/create.cpp app/restore.cpp
  audio/discovery.cpp audio/queries.cpp)
set(LOOPWIRE_COREAUDIO_SOURCES audio/files_apple.mm audio/taps_apple.mm)
set(LOOPWIRE_SIMULATED_SOURCES audio/files_sim.cpp audio/taps_sim.cpp)
# The Linux tool: the audio servers' libraries loaded when it runs.
set(LOOPWIRE_LINUX_SOURCES app/capture/pipewire_source.cpp app/capture/pipewire_api.cpp app/capture/pulse_source.cpp
  app/capture/pulse_connection.cpp app/capture/pulse_stream.cpp app/capture/pulse_mic.cpp
  app/capture/pulse_api.cpp app/capture/pids.cpp app/capture/zero_tail.cpp app/without_coreaudio.cpp)
set(LOOPWIRE_WASAPI_SOURCES app/capture/wasapi_source.cpp app/capture/stamps.cpp app/without_coreaudio.cpp)
set(LOOPWIRE_MAIN_SOURCES app/main.cpp)

if(CMAKE_SCRIPT_MODE_FILE AND BACKEND STREQUAL "coreaudio")
  foreach(source IN LISTS LOOPWIRE_CORE_SOURCES LOOPWIRE_WAKEUP_APPLE_SOURCES LOOPWIRE_PLATFORM_POSIX_SOURCES
                          LOOPWIRE_HAL_SOURCES
                          LOOPWIRE_COREAUDIO_SOURCES LOOPWIRE_MAIN_SOURCES)
    message(NOTICE "${source}")
  endforeach()
elseif(CMAKE_SCRIPT_MODE_FILE)
  message(FATAL_ERROR "cmake -DBACKEND=coreaudio -P cmake/sources.cmake: the only list printed is Core Audio's")
endif()
