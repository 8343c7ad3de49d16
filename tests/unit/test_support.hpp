// Shared helpers of the unit tests.
#pragma once
