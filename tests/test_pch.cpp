// test_pch: the program that builds the shared precompiled header of the test programs; it runs no test.
#include "tests/test_pch.h"
