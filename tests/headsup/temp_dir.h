// The shared test folder helper (tests/temp_dir.h).
#pragma once
#include "../temp_dir.h"  // IWYU pragma: export
