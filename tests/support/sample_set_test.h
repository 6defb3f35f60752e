#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/fixture_builder.h"
#include "tests/support/run_helpers.h"

namespace velmoran::fixtures {

// Tests on the sample set in a fresh directory each, knowing what it holds before and
// after the converter binary's conversion.
class SampleSetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TempDir reference;
        writeSampleSet(reference.path());
        original_ = new std::map<std::string, Bytes>(snapshot(reference.path()));
        ASSERT_EQ(runBinary({reference.argument()}).exitCode, 0);
        converted_ = new std::map<std::string, Bytes>(snapshot(reference.path()));
    }
    static void TearDownTestSuite() {
        delete original_;
        delete converted_;
    }
    void SetUp() override { writeSampleSet(dir.path()); }

    static const std::map<std::string, Bytes>& original() { return *original_; }
    static const std::map<std::string, Bytes>& converted() { return *converted_; }

    TempDir dir;

private:
    static inline std::map<std::string, Bytes>* original_ = nullptr;
    static inline std::map<std::string, Bytes>* converted_ = nullptr;
};

}  // namespace velmoran::fixtures
