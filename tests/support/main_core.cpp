#include <QCoreApplication>
#include <gtest/gtest.h>

// Tests that need an event loop on the main thread (hand-offs from workers).
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
