# Warnings are errors in every build, with gcc (host, firmware) and with clang (host-asan,
# where the same sources are built once more for the sanitizers and the fuzz targets). The
# set suits a chip without an FPU: -Wdouble-promotion catches float arithmetic silently
# widened to software double.
set(VELMORA_WARNINGS
  -Wall -Wextra -Wshadow -Wdouble-promotion -Wformat=2 -Wundef -Wcast-align -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # gcc only: clang has no such option.
  list(APPEND VELMORA_WARNINGS -Wformat-truncation)
endif()
add_compile_options(-fno-common ${VELMORA_WARNINGS})
