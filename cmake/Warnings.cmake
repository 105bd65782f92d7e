# Warnings are errors in every build. The set suits a chip without an FPU:
# -Wdouble-promotion catches float arithmetic silently widened to software double.
set(VELMORA_WARNINGS
  -Wall -Wextra -Wshadow -Wdouble-promotion -Wformat=2 -Wformat-truncation
  -Wundef -Wcast-align -Werror)
add_compile_options(-fno-common ${VELMORA_WARNINGS})
