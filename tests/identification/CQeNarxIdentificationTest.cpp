#include <ident/CQeNarxIdentification.h>

#include <gtest/gtest.h>

TEST(NarxIdentification, Placeholder) {}
