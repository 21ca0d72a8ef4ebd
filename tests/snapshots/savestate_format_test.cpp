#include <gtest/gtest.h>
TEST(SavestateFormat, Placeholder) {}
