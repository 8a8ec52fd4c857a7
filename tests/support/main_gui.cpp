#include <QApplication>
#include <gtest/gtest.h>

// Window tests; ctest runs them with QT_QPA_PLATFORM=offscreen. Test discovery runs
// the binary without the tests' environment, so offscreen is also the default here.
int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
