// The fixture of tests that write movies: a folder of the test's own under
// /tmp, removed with everything in it when the test ends, and the movie
// layer entered on the test's thread for the test's length.
#pragma once

#include "platform/quicktime/qtmovie.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

class MovieFolderTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qtmovie_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(EnterMoviesOnThread(), noErr);
    }
    void TearDown() override
    {
        ExitMoviesOnThread();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string dir_;
};
