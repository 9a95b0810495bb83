#include "console_capture.h"

#include <gtest/gtest.h>

#include <cstdio>

void capture_console()
{
    testing::internal::CaptureStdout();
}

std::string console_text()
{
    std::string text = testing::internal::GetCapturedStdout();
    // GoogleTest writes the messages of failed checks to standard output
    // too, so while it was captured they went into the capture: pass it on
    // to standard error, or a failure would show without its reason.
    if (testing::Test::HasFailure())
        std::fwrite(text.data(), 1, text.size(), stderr);
    return text;
}
