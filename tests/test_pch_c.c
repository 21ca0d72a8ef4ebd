/* test_pch: the C unit of the precompiled-header program, so that test programs with C sources find a C
   header to reuse (it holds nothing for C). */
#include "tests/test_pch.h"
