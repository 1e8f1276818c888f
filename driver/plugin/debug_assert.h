// Assertions print their text with the source file and line and let
// processing go on: a driver does not stop for them.
#pragma once

#include "kernel/ntos.h"

#define ASSERT_TEXT(Condition, Text)                                  \
  do {                                                                \
    if (!(Condition)) DbgPrint("%s (%s, %d) \n", Text, __FILE_NAME__, __LINE__); \
  } while (0)
