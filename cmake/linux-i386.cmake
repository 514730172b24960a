# Linux i386 on an x86-64 host: the multilib compilers with -m32.
# The 32-bit programs run under qemu-i386 user-mode emulation, so that ctest (and test
# discovery) work on kernels that refuse to execute 32-bit programs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# -L / : the 32-bit loader and libraries come from the host's multilib directories.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -L /)
