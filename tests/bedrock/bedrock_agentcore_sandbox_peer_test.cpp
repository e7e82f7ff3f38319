#include <gtest/gtest.h>
TEST(BedrockPeer, Placeholder) {}
