# Every target of ours gets the same strict warning set; warnings are errors.
add_library(vyraim_warnings INTERFACE)
target_compile_options(vyraim_warnings INTERFACE
  -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
