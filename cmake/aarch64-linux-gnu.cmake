# Cross-compiling for 64-bit Arm Linux with Debian's aarch64 toolchain
# (g++-aarch64-linux-gnu), against libraries of Debian's arm64 architecture
# installed beside the machine's own (dpkg --add-architecture arm64). What it
# builds runs here under qemu-user (qemu-aarch64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# pkg-config's wrapper for the architecture reads only its .pc files.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
