// test_pch: GoogleTest and the standard headers most test programs include, compiled once and shared by
// every test program (their parsing was most of a test unit's compile time). Each test still includes
// what it uses; this header only makes those includes cheap.
#pragma once

#ifdef __cplusplus

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#endif
