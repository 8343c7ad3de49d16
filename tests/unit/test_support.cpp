// Shared helpers of the unit tests.
#include "unit/test_support.hpp"
