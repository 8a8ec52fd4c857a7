#pragma once

#include "support/Rgw.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>

// One Ceph RADOS Gateway for all the tests of the suite TSuite: started before
// its first test, stopped after its last (a start takes a second or two). Each
// suite gets a gateway of its own, whatever its parameter.
template <typename TSuite, typename TParam> class GatewaySuite : public ::testing::TestWithParam<TParam> {
public:
    static void SetUpTestSuite() {
        try {
            s_gateway = std::make_unique<Rgw>();
        } catch (const std::exception& error) {
            s_startError = error.what();
        }
    }
    static void TearDownTestSuite() { s_gateway.reset(); }

protected:
    // For the first line of SetUp: without the gateway the test fails, since a
    // skip would pass unseen.
    static ::testing::AssertionResult gatewayStarted() {
        if (s_gateway)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "The Ceph RADOS Gateway did not start: " << s_startError;
    }

    static inline std::unique_ptr<Rgw> s_gateway;
    static inline std::string s_startError;
};
