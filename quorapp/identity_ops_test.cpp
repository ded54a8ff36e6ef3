/*
 * Holds one empty test that passes whenever this source builds and links.
 */
#include <gtest/gtest.h>
TEST(IdentityOps, Placeholder) {}
