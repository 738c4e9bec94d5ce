// Frame capture: placeholder until the capture tests land.
#include <gtest/gtest.h>
